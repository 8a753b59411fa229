// Ends the connections a server of this process accepted, from outside the
// threads that serve them.
#ifndef MONITOR_CONNECTIONSHUTDOWN_H
#define MONITOR_CONNECTIONSHUTDOWN_H

// Shuts down, both ways, every connected TCP socket of this process whose
// local port is `localPort`: the connections that a server listening on that
// port accepted (a client socket never gets a port a listener holds). A read
// blocked on one returns at once with the end of the stream, so the thread
// serving it finishes; the socket stays open for that thread to close.
// Returns how many it shut down.
int shutDownConnectionsOnPort(int localPort);

#endif
