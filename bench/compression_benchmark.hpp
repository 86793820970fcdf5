// flash-benchmark --compression (compression_benchmark.cpp).
#pragma once

#include "launcher.hpp"

#include <filesystem>

// Compressed writes against raw blocks, the compression's CPU time, and the
// flasher's peak memory writing compressed images; 0 when every write was right.
int compression_benchmark(bench::Launcher& launcher, const std::filesystem::path& dir);
