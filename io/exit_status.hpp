// The exit statuses the tool reports; the README's table lists the same values.
#pragma once

namespace nimparts {

enum ExitStatus : int {
    exit_success = 0,
    exit_internal_error = 1,
    exit_usage = 2,
    exit_out_of_memory = 3,
    exit_output_failure = 4,
    exit_check_failed = 5,  // nimparts-combine --check: the table disagrees
    // --time-limit reached: stopped with the work saved; the same command again
    // resumes (sysexits.h's EX_TEMPFAIL, which schedulers requeue on).
    exit_time_limit = 75,
};

}  // namespace nimparts
