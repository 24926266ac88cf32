// The service's settings: where they live and the bounds applied to them at start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace config {

// Under HKEY_LOCAL_MACHINE.
inline constexpr const char* parameterskey =
    "SYSTEM\\CurrentControlSet\\services\\nuvrel\\Parameters";
inline constexpr const char* driveskey = "SYSTEM\\CurrentControlSet\\services\\nuvrel\\Drives";
inline constexpr const char* mountskey = "SYSTEM\\CurrentControlSet\\services\\nuvrel\\Mounts";

struct poolsize {
  uint32_t min;
  uint32_t max;
};

// "min" and "max" as stored (nullopt when absent or not a REG_DWORD) to the pool's bounds:
// min defaults to 20, at most 100; max defaults to 40, raised to min, at most 400, and a
// result of 0 keeps 40.
poolsize boundpool(std::optional<uint32_t> min, std::optional<uint32_t> max);
// "workers" as stored and the processor count to the worker count, 1...64.
uint32_t boundworkers(std::optional<uint32_t> workers, uint32_t processors);

// "SearchCpuSeconds" as stored to the CPU time one search may spend, in seconds: 60 when
// absent, at most 86400; 0 is no bound.
uint32_t boundcpuseconds(std::optional<uint32_t> seconds);

// "PoolIdleSeconds" as stored to how long the pool keeps idle chunks once none is out: 2 s when
// absent, at most 86400; 0 keeps them until the service stops.
uint32_t boundpoolidle(std::optional<uint32_t> seconds);

// The same, read from the settings.
poolsize readpool();
uint32_t readpoolidle();
uint32_t readworkers();
uint32_t readcpuseconds();

// A REG_DWORD value of the parameters key; nullopt when absent or of another type.
std::optional<uint32_t> dword(const char* name);

// Folder for the socket and lock files: $NUVREL_RUNDIR, else "RuntimeDirectory", else
// /run/nuvrel.
std::string runtimedir();

}  // namespace config
