// Request ids of the sends the review window starts: the agent claims each id
// once, so a repeated id can never send twice.
#pragma once

#include <QString>

// A new random (version 4) UUID from the system's secure generator, in its
// 36-character text form with upper-case hexadecimal digits.
QString newRequestId();
