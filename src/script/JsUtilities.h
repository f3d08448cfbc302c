#pragma once

// The utility objects of pages: files of the site, the databases, the indexer's metadata, the log, outgoing HTTP requests, the HTTP server's sessions. Included by the library's
// sources only.
#include "script/JsHost.h"

namespace jshost {

const HostClass& databaseConnectionClass();
const HostClass& databaseManagerClass();
const HostClass& fileClass();
const HostClass& indexerClass();
const HostClass& logManagerClass();
const HostClass& metadataImageClass();
const HostClass& httpClientRequestClass();
const HostClass& httpClientResponseClass();
const HostClass& httpServerClass();
const HostClass& httpSessionManagerClass();
const HostClass& administrationClass();

}  // namespace jshost
