#include "tn/text.h"

namespace tn {

namespace {

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

} // namespace

// A UTF-8 character is at most four bytes, so at most three steps back; text
// that is broken beyond that is left for the JSON writer to refuse.
size_t utf8CutLength(std::string_view text, size_t limit)
{
    if (text.size() <= limit)
        return text.size();
    size_t cut = limit;
    for (int step = 0; step < 3 && cut > 0 && isContinuationByte(text[cut]); ++step)
        --cut;
    return isContinuationByte(text[cut]) ? limit : cut;
}

} // namespace tn
