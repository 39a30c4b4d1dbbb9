#pragma once
// The process groups and terminal sessions the server started and has not
// reaped yet, so that shutdown can end every one of them before the process
// exits (an exiting server would otherwise leave shells, commands and agent
// programs running without anyone to stop them).
//
// An entry is removed in the same step that reaps its leader, under one lock
// with the signalling, unless the leader's group or session outlives it (a
// job left running); such a group or session is signalled only while it still
// has members, and an id in use as a group or session id is never given to a
// new process.
#include <cstddef>
#include <sys/types.h>

namespace vq_infra::process {

// Sends a signal to everything the started process leads (its group, or its
// whole terminal session).
using SignalAll = void (*)(pid_t leader, int signal);

// What the leader leads, and so what keeps its id reserved after it is reaped.
enum class Leads { Group, Session };

void note_started(pid_t leader, Leads leads, SignalAll signal_all, int polite_signal);
// waitpid(leader, raw, options) that forgets the leader when it reaps it (or
// when it was reaped elsewhere).
pid_t reap_started(pid_t leader, int* raw, int options);

// Sends each started process's polite signal (`force` false: SIGTERM for a
// group, SIGHUP for a terminal) or SIGKILL (`force` true) to all it leads.
// Gives the number of leaders reached.
std::size_t signal_all_started(bool force);
std::size_t started_count();

}  // namespace vq_infra::process
