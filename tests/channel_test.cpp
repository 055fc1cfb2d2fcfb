// The write-job channel: its two endings (every sender gone, the receiver gone) and
// many senders at once.
#include "channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "bytes.h"

namespace brelvantix {
namespace {

TEST(Channel, EndsWhenAllSendersAreGone) {
  auto [tx, rx] = make_channel<int>();
  Sender<int> clone = tx;
  EXPECT_TRUE(tx.send(1));
  tx.reset();
  EXPECT_TRUE(clone.send(2));
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  clone.reset();
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, SendFailsWithoutReceiver) {
  auto channel = make_channel<Bytes>();
  Sender<Bytes> tx = channel.first;
  { Receiver<Bytes> gone = std::move(channel.second); }
  EXPECT_FALSE(tx.send(Bytes(3)));
}

TEST(Channel, ManySenders) {
  auto [tx, rx] = make_channel<int>();
  constexpr int kSenders = 8, kEach = 2000;
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([s, sender = tx] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(sender.send(s * kEach + i));
    });
  }
  tx.reset();
  std::vector<int> got;
  while (auto v = rx.recv()) got.push_back(*v);
  for (auto& t : threads) t.join();
  ASSERT_EQ(got.size(), size_t{kSenders * kEach});
  std::sort(got.begin(), got.end());
  for (int i = 0; i < kSenders * kEach; ++i) ASSERT_EQ(got[i], i);
}

}  // namespace
}  // namespace brelvantix
