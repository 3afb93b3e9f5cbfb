#pragma once

#include <chrono>
#include <functional>

#include "mews_sim.h"

namespace velmaro::sim {

// A small hotel and its scripted afternoon in `sim`: four arrivals, a guest
// who asks for another language, a room move and a departure, one step every
// `pace`, each printed with its webhook's outcome. `wait` sleeps for a pace
// and says false when the demo is to stop.
void RunMewsDemo(MewsSimulator& sim, std::chrono::milliseconds pace,
                 const std::function<bool(std::chrono::milliseconds)>& wait);

}  // namespace velmaro::sim
