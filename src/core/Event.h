#pragma once

// The empty tag that travels first in every observer notification of the server.
struct Event {};
