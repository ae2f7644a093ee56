vcl 4.1;
# A caching edge in front of the hotstart origin (deploy/nginx/). It keeps
# the player's protocol as it is: the versioned folders are cached for as
# long as the origin says (a year) under their path alone, whatever query
# the client adds; the base version file for the few seconds the origin
# says; the version-check POST never. docs/deploy.md explains each rule.
#
# As any user (-j none: no jail, which needs root), in front of the origin
# on 127.0.0.1:8080:
#
#   mkdir -p /var/tmp/hotstart-edge
#   varnishd -F -j none -n /var/tmp/hotstart-edge -a :6081 -f "$PWD/deploy/varnish/hotstart-edge.vcl" \
#       -s malloc,1g -p thread_pool_min=50 -p thread_pool_max=1000

backend origin {
    .host = "127.0.0.1";
    .port = "8080";
    .connect_timeout = 2s;
    .first_byte_timeout = 30s;
    .between_bytes_timeout = 10s;
}

sub vcl_recv {
    # The version check answers each client by who it is.
    if (req.method != "GET" && req.method != "HEAD") {
        return (pass);
    }
    # "?<seconds since year 1>" is a cache-buster: every request would be a
    # new object and go to the origin. The file does not depend on it.
    set req.url = regsub(req.url, "\?.*$", "");
    # The files are public: nothing of the client's takes part.
    unset req.http.Cookie;
    unset req.http.Authorization;
    return (hash);
}

sub vcl_backend_response {
    # A missing file may appear once its version is published: a 404 (or an
    # error) is kept two seconds, never the default two minutes.
    if (beresp.status != 200) {
        set beresp.ttl = 2s;
        set beresp.grace = 0s;
        return (deliver);
    }
    # Only what the origin marks as cacheable is kept, as long as it says
    # (s-maxage, else max-age). A short-lived object is not served stale
    # either, or a promote would take longer than its TTL to reach clients.
    if (!beresp.http.Cache-Control) {
        set beresp.uncacheable = true;
        set beresp.ttl = 0s;
        return (deliver);
    }
    if (beresp.ttl <= 60s) {
        set beresp.grace = 0s;
    }
    return (deliver);
}

sub vcl_deliver {
    # Whether this edge answered from its cache, for operators and the load test.
    if (obj.hits > 0) {
        set resp.http.X-Cache = "HIT";
    } else {
        set resp.http.X-Cache = "MISS";
    }
}
