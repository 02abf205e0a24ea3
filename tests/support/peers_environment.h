// peers_environment - the peers every test of a program shares: started before the
// program's first test and stopped after its last (a GoogleTest global environment).
//
//   testsupport::Peers* gPeers = nullptr;
//   [[maybe_unused]] const auto* const kPeers = testsupport::sharePeers(gPeers, [] {
//       testsupport::PeersOptions o;
//       ...
//       return o;
//   });
//
// The options are made when the peers start, not when the program's statics are.
#pragma once

#include "support/peers.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>

namespace testsupport {

class PeersEnvironment : public ::testing::Environment {
public:
    PeersEnvironment(Peers*& running, std::function<PeersOptions()> options)
        : running_(running), options_(std::move(options)) {}
    void SetUp() override { running_ = new Peers(options_()); }
    void TearDown() override {
        delete running_;
        running_ = nullptr;
    }

private:
    Peers*& running_;
    std::function<PeersOptions()> options_;
};

inline ::testing::Environment* sharePeers(Peers*& running, std::function<PeersOptions()> options) {
    return ::testing::AddGlobalTestEnvironment(new PeersEnvironment(running, std::move(options)));
}

} // namespace testsupport
