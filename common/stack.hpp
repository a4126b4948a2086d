// Call stacks for failure reports: symbol names of the program's own code only,
// never file paths.
#pragma once

#include <string>

namespace tidewick {

// The calling thread's stack, innermost first, one line per frame: the frame's
// number, ": " and the demangled function name. Frames outside the program's
// own image, frames without a symbol and the capture machinery are left out.
std::string render_stack();

}  // namespace tidewick
