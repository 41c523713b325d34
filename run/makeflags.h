// Make's flags: where the MAKEFLAGS of the make -j that srcmix runs under says its jobserver is.
#pragma once

#include <memory>
#include <string_view>

#include "proc/jobserver.h"

// The last --jobserver-auth=R,W, --jobserver-auth=fifo:PATH or --jobserver-fds=R,W among the
// options of MAKEFLAGS, read as make reads them (words split at blanks, a backslash keeping the
// character after it, the variables after "--" left out); none when there is none or its value
// has another form.
Tjobserver_auth jobserver_auth_of(std::string_view makeflags);

// The jobserver that the environment's MAKEFLAGS names, or nullptr.
std::unique_ptr<Tjobserver> jobserver_from_environment();
