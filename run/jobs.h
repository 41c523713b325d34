// Jobs: how many objdumps srcmix runs at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

constexpr unsigned most_jobs = 32;

// SRCMIX_JOBS when it is set: a whole number from 1 on in digits alone, more than most_jobs
// taken as most_jobs; nullopt when it is not set. Any other value (a sign, a blank before or
// after) is reported in why and ignored.
std::optional<unsigned> jobs_from_setting(const char* value, std::string& why);

// The CPUs srcmix may run on, at most most_jobs.
unsigned usable_cpus();

// How many objdumps of an object of this size fit at once into half of the memory available
// now (nullopt: not known, no bound): each one loads the object's debug information. At least 1.
unsigned jobs_that_fit(uint64_t object_size, std::optional<uint64_t> available_memory);
