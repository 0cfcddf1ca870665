// The program's file-creation mask. The program's files hold conversations, keys and copies of
// the user's files: from its start on, whatever it creates is the user's alone (files 0600,
// folders 0700). The programs it starts for the user (helpers, terminals, the opener) get back
// the mask the user started it with; the agent runtime sets its own.
#pragma once

#include <sys/types.h>

namespace vv::platform {

// Sets the mask to 077 and keeps the one it replaces. Called once at start, before any thread.
void make_created_files_private();

// The mask a child the program starts gets unless its command names one: the mask the program
// started with, or -1 (keep the current one) before `make_created_files_private`. Safe to read
// from any thread and between fork and exec.
int children_umask();

}  // namespace vv::platform
