// The working parameters of the partition being prepared and their flush into
// the model (property 23, and the end of every journal replay).
#pragma once

#include <cstdint>

// Flushes the parameters into the model, drops the parameter data and
// rescans the holders of every computer. The result is 0.
std::uint64_t DaFlush();
