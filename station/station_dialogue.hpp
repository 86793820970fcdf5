// The station's whole dialogue: the plan once, then batch after batch of
// boards flashed at once, until the user is done.
#pragma once

#include <span>
#include <string>

// Runs the station on the ports named in `ports`, or when there are none, on
// every port that looks like a USB serial adapter, detected again for each
// batch. Gives the exit status of a run that ends normally: 0 when every board
// of every batch succeeded, 1 otherwise (a run with no board at all included);
// the runs that stop early end the process themselves. `continuous`, or the
// answer C to the confirmation of the detected ports: the continuous line
// (continuous_line.hpp) instead of batches.
int run_station(std::span<const std::string> ports, bool continuous = false);
