// The cost of watching the certificate files of many sites: one look of the renewal watch
// (cert/certificate_watch) against a bare stat(2) of the same paths.
#pragma once

#include <string>

namespace ingress::bench {

// Lays out `sites` sites under `dir` as certbot and the renderer do (a site file each, naming
// the live links of a lineage of its own, which lead into its archive), then times `count`
// looks of the watch, each alternating with a bare readdir and stat(2) of the same paths, and
// the first look (every site file read). Also the reading and checking of one changed pair,
// as after a renewal. Returns the key=value lines scripts/bench reads.
std::string measureWatch(const std::string& dir, int sites, int count);

}  // namespace ingress::bench
