/*
 * Checks an atom's reference count, which starts at one, is moved by New and Delete, and makes
 * Delete return 1 when it reaches zero. The threaded test changes the count under atomlock.
 * Destruction with a reference left ends the process, so that case runs in a child.
 */
#include "atom.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "test_support.h"

TEST(Atom, CountsReferencesAndReportsTheLastRelease)
{
    Atom atom;
    EXPECT_EQ(atom.count, 1);
    EXPECT_EQ(atom.New(), &atom);
    EXPECT_EQ(atom.count, 2);
    EXPECT_EQ(atom.Delete(), 0);
    EXPECT_EQ(atom.count, 1);
    EXPECT_EQ(atom.Delete(), 1);
    EXPECT_EQ(atom.count, 0);
}

TEST(Atom, ReferencesTakenAndDroppedUnderAtomlockFromManyThreadsBalance)
{
    Atom atom;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&atom] {
            for (int i = 0; i < 10000; i++) {
                {
                    std::lock_guard<std::mutex> guard(atomlock);
                    atom.New();
                }
                std::lock_guard<std::mutex> guard(atomlock);
                // The threads leave the atom's first reference alone, so each Delete finds at
                // least 2 and returns 0.
                EXPECT_EQ(atom.Delete(), 0);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(atom.count, 1);
    // Without this the count would still be 1 at destruction, which ends the process.
    atom.Delete();
}

TEST(Atom, DestroyingAReferencedRecordIsFatal)
{
    CHILD_RESULT result = run_in_child([] {
        Atom atom;
        // 1 + 1 - 1 leaves 1 when the atom goes out of scope.
        atom.New();
        atom.Delete();
    });
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.out.find("System Unstable: Please Restart"), std::string::npos);

    CHILD_RESULT released = run_in_child([] {
        Atom atom;
        atom.Delete();
    });
    EXPECT_TRUE(released.exited);
    EXPECT_EQ(released.status, 0);
}
