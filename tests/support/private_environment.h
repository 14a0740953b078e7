#pragma once

#include <filesystem>

namespace tn::test {

// The folder this test process's HOME, XDG folders and TMPDIR point into;
// empty in a program a test started (it shares its test's).
std::filesystem::path privateRoot();

} // namespace tn::test
