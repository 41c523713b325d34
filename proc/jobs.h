// Jobs: how many objdumps srcmix runs at once.
#pragma once

#include <cstdint>
#include <optional>

constexpr unsigned most_jobs = 32;

// How many objdumps of an object of this size fit at once into half of the memory available
// now (nullopt: not known, no bound): each one loads the object's debug information. At least 1.
unsigned jobs_that_fit(uint64_t object_size, std::optional<uint64_t> available_memory);
