// The tunnel and the task runtime: delivery order, waiting, closing and stopping.
#include "lib/task.h"
#include "lib/tunnel.h"
#include "support/waiting.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

using namespace quill;
using namespace std::chrono_literals;

using quill::test::eventually;

TEST(Tunnel, FreshTunnelHasNothingAndDefaultValue) {
    AsyncTunnel<std::string> t;
    EXPECT_FALSE(t.recv().has_value());
    EXPECT_FALSE(t.recv2());
    EXPECT_EQ(t.value, "");
}

TEST(Tunnel, CapacityOneMakesTheSecondSendWaitAndKeepsOrder) {
    AsyncTunnel<int> t(1);
    auto tx = t.sender();
    std::atomic<int> sent{0};
    std::thread producer([&] {
        for (int i = 1; i <= 2; ++i) {
            // A default stop_token has no stop state and can never ask for a stop, so here it is
            // room in the queue that lets a waiting send go on.
            ASSERT_TRUE(tx.send(i, std::stop_token{}));
            sent = i;
        }
    });
    ASSERT_TRUE(eventually([&] { return sent == 1; }));
    // Gives a second send that wrongly did not wait the time to finish and show itself in `sent`.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sent, 1) << "the second send must wait for room";

    // Taking the first value makes the room that lets the producer's second send through.
    EXPECT_EQ(t.recv(), 1);
    ASSERT_TRUE(eventually([&] { return sent == 2; }));
    EXPECT_EQ(t.recv(), 2);
    EXPECT_FALSE(t.recv().has_value());
    producer.join();
}

TEST(Tunnel, Recv2StoresOnlyWhenSomethingArrived) {
    AsyncTunnel<int> t(4);
    t.value = 7;
    EXPECT_FALSE(t.recv2());
    EXPECT_EQ(t.value, 7);
    ASSERT_TRUE(t.sender().try_send(8));
    ASSERT_TRUE(t.sender().try_send(9));
    EXPECT_TRUE(t.recv2());
    EXPECT_EQ(t.value, 8) << "recv2 takes one value, the oldest";
    EXPECT_TRUE(t.recv_latest());
    EXPECT_EQ(t.value, 9);
}

TEST(Tunnel, TrySendNeverWaits) {
    AsyncTunnel<int> t(1);
    EXPECT_TRUE(t.sender().try_send(1));
    EXPECT_FALSE(t.sender().try_send(2)) << "full queue drops the value";
    EXPECT_EQ(t.recv(), 1);
    EXPECT_FALSE(t.recv().has_value());
}

TEST(Tunnel, SendLatestNeverWaitsAndKeepsTheNewestValueLast) {
    AsyncTunnel<int> t(2);
    auto tx = t.sender();
    // With a capacity of 2 the queue holds 1, then 1 2, 1 3, 1 4 and 1 5: once it is full, each
    // send overwrites the last place and still returns true.
    for (int i = 1; i <= 5; ++i) EXPECT_TRUE(tx.send_latest(i));
    EXPECT_EQ(t.recv(), 1) << "queued values stay in order";
    EXPECT_EQ(t.recv(), 5) << "a full queue replaces its newest value";
    EXPECT_FALSE(t.recv().has_value());
    {
        AsyncTunnel<int> gone(1);
        // `tx` outlives this tunnel, which goes at the end of the block and leaves the sender
        // without a receiving side.
        tx = gone.sender();
    }
    EXPECT_FALSE(tx.send_latest(6));
}

TEST(Tunnel, SendFailsOnceTheOwnerIsGoneAndWakesAWaitingSender) {
    // The sender is declared outside the block so that it can be used after the tunnel it belongs
    // to is gone.
    Sender<int> tx;
    std::promise<bool> waiting_result;
    std::thread waiter;
    {
        AsyncTunnel<int> t(1);
        tx = t.sender();
        ASSERT_TRUE(tx.send(1, std::stop_token{}));
        waiter = std::thread([&] { waiting_result.set_value(tx.send(2, std::stop_token{})); });
        // Lets the other thread reach its waiting send. Should it be slower than this, its send
        // meets a closed tunnel and returns false just the same.
        std::this_thread::sleep_for(20ms);
    } // the owner goes: the queued value is dropped and the waiting send wakes
    auto result = waiting_result.get_future();
    ASSERT_EQ(result.wait_for(2s), std::future_status::ready);
    EXPECT_FALSE(result.get());
    waiter.join();
    EXPECT_FALSE(tx.send(3, std::stop_token{}));
    EXPECT_FALSE(tx.try_send(3));
    EXPECT_FALSE(tx.connected());
}

TEST(Tunnel, ClonesDrainOneQueueAndKeepItOpen) {
    AsyncTunnel<int> original(4);
    original.value = 5;
    // A clone copies `value` but shares the queue, so below each side receives what was sent
    // through the other: the order of sending decides, not the tunnel whose sender was used.
    auto clone = original.clone();
    EXPECT_EQ(clone.value, 5);

    ASSERT_TRUE(clone.sender().try_send(1));
    ASSERT_TRUE(original.sender().try_send(2));
    EXPECT_EQ(original.recv(), 1);
    EXPECT_EQ(clone.recv(), 2);
    EXPECT_FALSE(original.recv().has_value()) << "each value is received once";

    // Taken before the next line moves the original into a local that goes at once, after which
    // the clone alone holds the receiving side.
    auto tx = original.sender();
    { AsyncTunnel<int> gone = std::move(original); }
    EXPECT_TRUE(tx.try_send(3)) << "a living clone keeps the receiving side open";
    EXPECT_EQ(clone.recv(), 3);
}

TEST(Tunnel, AbortWakesASendWaitingInsideATask) {
    AsyncTunnel<int> t(1);
    auto tx = t.sender();
    // -1 until the second send returns, then 1 if the value was taken or 0 if the send gave up.
    std::atomic<int> outcome{-1};
    TaskHandle task = spawn([tx, &outcome](std::stop_token stop) {
        tx.send(1, stop); // fills the queue
        outcome = tx.send(2, stop) ? 1 : 0;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(outcome, -1) << "the second send waits for room";
    // Requests a stop through the token that both sends were given; nothing has been received, so
    // room in the queue cannot be what ends the wait.
    task.abort();
    ASSERT_TRUE(eventually([&] { return task.finished(); }));
    EXPECT_EQ(outcome, 0);
    // The value 1 was queued before the abort and can still be received; 2 never got into the
    // queue.
    EXPECT_EQ(t.recv(), 1);
    EXPECT_FALSE(t.recv().has_value()) << "nothing the aborted task had not sent arrives";
}

TEST(TaskRuntime, DroppedHandleLeavesTaskRunningAndShutdownStopsAndJoins) {
    std::atomic<bool> ran_after_drop{false};
    std::atomic<bool> stopped{false};
    {
        TaskHandle h = spawn([&](std::stop_token stop) {
            // The delay makes it likely that the handle is gone before the flag is set. After that
            // the task ends only when its token asks it to.
            std::this_thread::sleep_for(20ms);
            ran_after_drop = true;
            while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
            stopped = true;
        });
    }
    ASSERT_TRUE(eventually([&] { return ran_after_drop.load(); }));
    // The task sets this flag only after a stop request, so finding it set here would mean that
    // dropping the handle had stopped the task.
    EXPECT_FALSE(stopped);
    shutdown_tasks();
    EXPECT_TRUE(stopped) << "shutdown returns only after the task ended";
    EXPECT_EQ(live_task_count(), 0u);
}
