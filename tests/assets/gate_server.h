#pragma once
// A static-file HTTP server on 127.0.0.1 whose answers can be held back, so a
// test decides when each transfer may end.
//
//   GateServer server(folder);               // a free port
//   server.Hold("/AssetBundles/a.assetbundle");
//   ... requests for that path wait in the server ...
//   server.Release("/AssetBundles/a.assetbundle");
//
// Paths are matched without the query. A missing file is a 404. The
// destructor releases everything and stops the server.

#include <memory>
#include <string>

class GateServer {
public:
    explicit GateServer(std::string folder);
    ~GateServer();
    GateServer(const GateServer&) = delete;
    GateServer& operator=(const GateServer&) = delete;

    std::string url() const;  // "http://127.0.0.1:PORT"
    int port() const;

    // Answers for the path wait until it is released.
    void Hold(const std::string& path);
    void Release(const std::string& path);
    void HoldAll();
    void ReleaseAll();

    // Requests answered or waiting, by path.
    int RequestCount(const std::string& path) const;
    // Requests waiting in Hold right now.
    int WaitingCount() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};
