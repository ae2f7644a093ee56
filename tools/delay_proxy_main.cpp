// hotstart-delay-proxy --target PORT --round-trip-ms MS [--listen PORT]
//                      [--max-seconds S] [--max-connections N]
// A delaying TCP proxy on 127.0.0.1 for the update benchmark
// (tools/delay_proxy.h). Prints its address on the first line of standard
// output and its counts when it stops (SIGINT, SIGTERM or the time limit).
#include <signal.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <iostream>

#include "tools/delay_proxy.h"

using namespace hotstart;

namespace {

// Global because a signal handler is given nothing but the signal number.
hotstart::tool::DelayProxy* running = nullptr;

void OnSignal(int) {
    if (running) running->Stop();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace hotstart::tool;
    CLI::App app{"A TCP proxy on 127.0.0.1 that delays each direction by half the round trip"};
    int target = 0;
    int listen = 0;
    double roundTripMs = 0;
    int maxSeconds = 600;
    std::size_t maxConnections = 256;
    app.add_option("--target", target, "the port on 127.0.0.1 to forward to")->required();
    app.add_option("--round-trip-ms", roundTripMs, "the round trip the link adds, in milliseconds")->required();
    app.add_option("--listen", listen, "the port to listen on (default: any free one)");
    app.add_option("--max-seconds", maxSeconds, "stop after this long whatever is in flight (default 600)");
    app.add_option("--max-connections", maxConnections, "connections at once (default 256)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return app.exit(error);
    }
    try {
        DelayProxyOptions options;
        options.listenPort = listen;
        options.targetPort = target;
        // Half the round trip in microseconds: 50 ms times 500 is 25,000 us each way. The cast
        // drops fractions of a microsecond.
        options.oneWayDelay = std::chrono::microseconds(static_cast<long long>(roundTripMs * 500.0));
        // A time limit of zero or less, like a port out of range, is refused by the DelayProxy
        // constructor as a usage error.
        options.maxRunTime = std::chrono::seconds(maxSeconds);
        options.maxConnections = maxConnections;
        // Tested on the original number, because a tiny negative value such as -0.001 ms is cut to
        // a delay of 0 above and would pass the constructor's own check.
        if (roundTripMs < 0) throw DelayProxyError(DelayProxyFailure::Usage, "the round trip must not be negative");
        DelayProxy proxy(options);
        // Set before the handlers are installed, so a signal that reaches OnSignal finds the
        // proxy. Until then SIGINT and SIGTERM keep their previous effect.
        running = &proxy;
        struct sigaction action{};
        action.sa_handler = OnSignal;
        ::sigaction(SIGINT, &action, nullptr);
        ::sigaction(SIGTERM, &action, nullptr);
        // Printed once the port is bound and listening, so whoever reads this line can connect at
        // once. std::endl flushes it, which matters when standard output is a pipe and Run then
        // blocks.
        std::cout << fmt::format("hotstart-delay-proxy: 127.0.0.1:{} -> 127.0.0.1:{}, {:.3f} ms each way",
                                 proxy.port(), target, roundTripMs / 2)
                  << std::endl;
        DelayProxyCounts counts = proxy.Run();
        // Cleared while the proxy still exists, so a late signal does nothing instead of reaching
        // a destroyed object.
        running = nullptr;
        std::cout << fmt::format("hotstart-delay-proxy: {} connections ({} refused), {} bytes to the target, {} back",
                                 counts.connections, counts.refused, counts.bytesToTarget, counts.bytesFromTarget)
                  << std::endl;
        return 0;
    } catch (const DelayProxyError& error) {
        std::cerr << "hotstart-delay-proxy: error: " << error.what() << std::endl;
        return error.exitCode();
    }
}
