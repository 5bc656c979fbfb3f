#pragma once

#include <QString>

// What the workstation tells about itself.

// The first IPv4 address of the host that is not a loopback address, in dotted form;
// "127.0.0.1" when there is none.
QString LocalIpAddress();

// LocalIpAddress() as a watcher keeps it, at most a second old: for callers that ask at every
// row they write (the audit), so that they do not wait for the system each time.
QString WatchedIpAddress();

// The computer name as the operating system gives it, at most `maxLength` characters; empty
// when it cannot be read.
QString ComputerName(int maxLength);
