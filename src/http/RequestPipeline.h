#pragma once

class HttpServerRequest;
class HttpServerResponse;

// What the workers call once per request they have read: the server's request pipeline. The
// response status is 200 for a good request, otherwise the error found while reading it (400, 405,
// 413), which the pipeline answers. Called on many worker threads at once.
class RequestPipeline {
public:
    virtual ~RequestPipeline() = default;
    virtual void process(HttpServerRequest& request, HttpServerResponse& response) = 0;
};
