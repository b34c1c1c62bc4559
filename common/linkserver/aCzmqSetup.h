// CZMQ sets itself up on first use, and two threads whose first sockets come at once
// race that set-up (it aborts the process). Every way into the library's CZMQ use calls
// this first: the set-up then runs once, on whichever thread comes first, before any
// socket exists.
#pragma once

void aCzmqSetup_Once();
