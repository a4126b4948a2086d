// System libraries opened when first needed rather than at start: each
// library linked at start costs every run of the agent its loading (mapping,
// relocations and the page faults they cause), though most runs never call
// it.
#pragma once

#include <string_view>

namespace shared_library {

// Opens `file` for the life of the process: its objects may be in use
// anywhere. Throws Error "<what> could not be loaded: <the loader's reason>".
void* open(const char* file, std::string_view what);

// The function `name` of a library `open` returned. Throws Error
// "<what> could not be loaded: <file> has no <name>".
void* find(void* library, const char* file, const char* name, std::string_view what);

}  // namespace shared_library
