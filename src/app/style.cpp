/*
 * Sets the panel's look once: ImGui's dark preset first, then flat square spacing and a light
 * palette of warm greys with dark text and blue accents on top. Any colour slot not set here keeps
 * its dark-preset value.
 */
#include "style.h"

#include <imgui.h>

namespace tn {

void applyStyle()
{
    ImGui::StyleColorsDark();
    ImGuiStyle& style = ImGui::GetStyle();
    style.WindowPadding = ImVec2(12, 12);
    // Zero rounding throughout gives square corners.
    style.WindowRounding = 0;
    style.WindowBorderSize = 0;
    style.ChildRounding = 0;
    style.PopupRounding = 0;
    style.FramePadding = ImVec2(7, 6);
    style.FrameRounding = 0;
    // A one-pixel frame border outlines fields and buttons against the light frame colour.
    style.FrameBorderSize = 1;
    style.ItemSpacing = ImVec2(7, 8);
    style.ScrollbarRounding = 0;

    ImVec4* colours = style.Colors;
    // Dark text on light backgrounds reverses the dark preset, so each background slot the panel
    // uses is set below.
    colours[ImGuiCol_Text] = ImVec4(0.08f, 0.08f, 0.08f, 1.00f);
    colours[ImGuiCol_TextDisabled] = ImVec4(0.40f, 0.40f, 0.40f, 1.00f);
    colours[ImGuiCol_WindowBg] = ImVec4(0.78f, 0.78f, 0.76f, 1.00f);
    colours[ImGuiCol_ChildBg] = ImVec4(0.94f, 0.94f, 0.92f, 1.00f);
    colours[ImGuiCol_PopupBg] = ImVec4(0.82f, 0.82f, 0.80f, 1.00f);
    colours[ImGuiCol_Border] = ImVec4(0.42f, 0.42f, 0.42f, 1.00f);
    colours[ImGuiCol_FrameBg] = ImVec4(1.00f, 1.00f, 0.98f, 1.00f);
    colours[ImGuiCol_FrameBgHovered] = ImVec4(0.96f, 0.96f, 0.92f, 1.00f);
    colours[ImGuiCol_FrameBgActive] = ImVec4(0.90f, 0.93f, 0.95f, 1.00f);
    colours[ImGuiCol_CheckMark] = ImVec4(0.05f, 0.20f, 0.40f, 1.00f);
    colours[ImGuiCol_SliderGrab] = ImVec4(0.25f, 0.30f, 0.40f, 1.00f);
    colours[ImGuiCol_SliderGrabActive] = ImVec4(0.10f, 0.20f, 0.40f, 1.00f);
    colours[ImGuiCol_Button] = ImVec4(0.83f, 0.83f, 0.81f, 1.00f);
    colours[ImGuiCol_ButtonHovered] = ImVec4(0.90f, 0.90f, 0.88f, 1.00f);
    colours[ImGuiCol_ButtonActive] = ImVec4(0.65f, 0.70f, 0.73f, 1.00f);
    colours[ImGuiCol_Header] = ImVec4(0.60f, 0.70f, 0.80f, 1.00f);
    colours[ImGuiCol_Separator] = ImVec4(0.55f, 0.55f, 0.53f, 1.00f);
}

} // namespace tn
