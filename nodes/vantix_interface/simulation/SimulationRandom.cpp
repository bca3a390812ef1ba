/*
 * Seeding restarts only the calling thread's sequence; a thread's engine is created at its first
 * seed or draw.
 */
#include "vantix_interface/simulation/SimulationRandom.h"

#include <random>

namespace {

std::minstd_rand& Engine() {
    thread_local std::minstd_rand engine(std::random_device{}());
    return engine;
}

} // namespace

void SeedSimulationRandom(U32 seed) {
    Engine().seed(seed);
}

U32 SimulationRandomNumber() {
    return static_cast<U32>(Engine()() - std::minstd_rand::min());
}
