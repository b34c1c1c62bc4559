/*
 * Keeps violation texts and outcome counters under one mutex, so any thread may record while
 * another reads.
 */
#include "stress_tally.h"

#include <gtest/gtest.h>

#include <sstream>

namespace testsupport {

namespace {

const std::size_t TEXTS_KEPT = 20;

}  // namespace

void StressTally::violation(const std::string& text) {
    std::lock_guard<std::mutex> guard(lock_);
    ++violations_;
    // Only the first TEXTS_KEPT texts are stored, but every violation is counted.
    if (texts_.size() < TEXTS_KEPT) texts_.push_back(text);
}

void StressTally::count(const std::string& op, const std::string& outcome) {
    std::lock_guard<std::mutex> guard(lock_);
    ++counters_[op][outcome];
}

std::size_t StressTally::violations() const {
    std::lock_guard<std::mutex> guard(lock_);
    return violations_;
}

std::string StressTally::counts() const {
    std::ostringstream out;
    std::lock_guard<std::mutex> guard(lock_);
    // The maps are ordered, so operations and outcomes print alphabetically.
    for (const auto& op : counters_) {
        out << "\n    " << op.first << ":";
        for (const auto& outcome : op.second) out << " " << outcome.first << "=" << outcome.second;
    }
    return out.str();
}

void StressTally::fail(const std::string& context) const {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& text : texts_) ADD_FAILURE() << text << "\n" << context;
    // Added only when texts were dropped. For example, 25 violations give 20 failures plus "25
    // violations in all".
    if (violations_ > texts_.size()) ADD_FAILURE() << violations_ << " violations in all\n" << context;
}

}  // namespace testsupport
