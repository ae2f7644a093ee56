#pragma once
// The runtime's fixed-point number text ("f2"): every text of the system that
// shows a number with N decimals uses this one rule.
//
//   engine::FormatFixed(0.125, 2);                  // "0.13"
//   char label[32];
//   engine::FormatFixed(59.866, 2, label, sizeof label);   // "59.87", no allocation
//
// The decimals are those of the exact binary value, and a value exactly half
// way between two texts goes away from zero (0.125 gives 0.13, -0.125 gives
// -0.13, 0.375 gives 0.38), unlike printf's "%.2f", which goes to even
// (0.12). Not finite: "nan", "inf", "-inf".

#include <cstddef>
#include <string>

namespace hotstart {

namespace engine {

// Writes the text and a terminating NUL into out; returns its length. A text
// longer than size - 1 is cut to fit (a 32-byte buffer holds every value
// below 10^20 with two decimals).
std::size_t FormatFixed(double value, int decimals, char* out, std::size_t size);
std::string FormatFixed(double value, int decimals);

}  // namespace engine

}  // namespace hotstart
