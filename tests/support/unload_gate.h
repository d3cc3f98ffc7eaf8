#pragma once
// For tests that unload the module while its threads work: the test binary interposes the
// calls through which every thread starts and is joined, and the call with which a picture's
// surface is made, so that a test can
// - hold the next thread other than its own that makes a picture (the front-panel photograph's
//   decoder, in the middle of its decoding) until someone joins that thread, which is what an
//   unload that waits for it does;
// - tell which threads started since it began counting have not been joined.
// The binary that uses it is linked with its symbols exported (see vkt_unload_gate), so that
// the module it loads binds to these calls.
#include <pthread.h>

namespace ugate {

// Threads started from here on are counted.
void countThreads();
// Of the threads counted, how many started and how many were joined.
int threadsStarted();
int threadsUnjoined();

// The next thread other than the caller's to make a picture is held just before it makes it.
void holdNextPicture();
// Returns once a thread is held.
void waitHeld();
// The held thread was let go by a join of it (and not by letGo).
bool heldLetGoByJoin();
// The held thread is still held.
bool stillHeld();
// Lets the held thread go, and waits for it to end, whatever it runs into.
void letGoAndWait();

// After an unload: 0 when it let go of the held thread (if one was held) by joining it and
// every thread counted was joined; otherwise says on fd what was left and returns a code for
// the child to end with, after letting a held thread go on into the unloaded code.
int judgeUnload(int fd);

}  // namespace ugate
