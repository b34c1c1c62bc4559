// Asking discovered modules what they run, several at a time and only within a set
// time, so that answers naming ports that accept and then stay silent (each costs the
// link's own waits, about 4 s) cannot hold the discovery command for long.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "DeviceInfo.h"

// At most this many modules are asked at once.
constexpr unsigned DEVICE_QUERY_WORKERS = 16;

// Runs `query` on every record, up to DEVICE_QUERY_WORKERS at a time. The first record
// of each network address goes before any address's second, so one host's many answers
// cannot keep the other modules waiting. No query begins at or after `startLimitMs`
// (aTime_GetMonotonicMS): a record whose query never began keeps what discovery told
// and gets aErrTimeout as its error. Returns once every query that began has ended.
void _query_devices(std::vector<DeviceInfo>& records, const std::function<void(DeviceInfo&)>& query,
                    uint64_t startLimitMs);
