#pragma once

// A loopback port that nothing listens on right now, for servers started by tests.
int freeLoopbackPort();
