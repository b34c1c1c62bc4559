#include "DeviceQueries.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <system_error>
#include <thread>

#include "aTime.h"

namespace {

// The order in which the records are asked: by how many earlier records share the
// record's network address, then as they came. USB modules each stand alone.
std::vector<size_t> queryOrder(const std::vector<DeviceInfo>& records) {
    std::vector<size_t> rank(records.size(), 0);
    std::map<uint32_t, size_t> seen;
    for (size_t i = 0; i < records.size(); ++i)
        if (records[i].spec.type == TCPIP) rank[i] = seen[records[i].spec.ipAddress]++;
    std::vector<size_t> order(records.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&rank](size_t a, size_t b) { return rank[a] < rank[b]; });
    return order;
}

}  // namespace

void _query_devices(std::vector<DeviceInfo>& records, const std::function<void(DeviceInfo&)>& query,
                    uint64_t startLimitMs) {
    const std::vector<size_t> order = queryOrder(records);
    std::atomic<size_t> next{0};
    // Each record is taken by exactly one worker, which alone writes it.
    auto work = [&]() {
        for (size_t taken = next++; taken < order.size(); taken = next++) {
            DeviceInfo& record = records[order[taken]];
            if (aTime_GetMonotonicMS() >= startLimitMs)
                record.error = aErrTimeout;
            else
                query(record);
        }
    };
    // The calling thread asks too; a helper thread the system refuses is one fewer at work.
    const size_t helpers = std::min<size_t>(DEVICE_QUERY_WORKERS, records.size());
    std::vector<std::thread> threads;
    for (size_t i = 1; i < helpers; ++i) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error&) {
            break;
        }
    }
    work();
    for (std::thread& thread : threads) thread.join();
}
