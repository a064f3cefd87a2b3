/*
 * Reports internal failures: check_equal builds the text of a failed comparison and hands it to
 * fail, which prints it with thread and source position, then throws it as InternalFailure.
 */
#include "failure.hpp"

#include <cstdio>
#include <pthread.h>

namespace velk {

namespace {

std::string current_thread_name() {
    char name[64] = {};
    // A failed lookup and an empty name both give the placeholder, so the report always names
    // something.
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') {
        return "<unnamed>";
    }
    return name;
}

} // namespace

void fail(const std::string& text, std::source_location where) {
    // One write per report, so reports of concurrent workers do not interleave line by line.
    const std::string report = "thread '" + current_thread_name() + "' failed at " +
                               where.file_name() + ":" + std::to_string(where.line()) + ":\n" +
                               text + "\n";
    std::fputs(report.c_str(), stderr);
    throw InternalFailure(text);
}

void check_equal(std::uint64_t left, std::uint64_t right, std::string_view message,
                 std::source_location where) {
    if (left == right) {
        return;
    }
    // Passing `where` on makes the report point at check_equal's caller; the default argument
    // would name this call instead.
    fail("assertion `left == right` failed: " + std::string(message) +
             "\n  left: " + std::to_string(left) + "\n right: " + std::to_string(right),
         where);
}

} // namespace velk
