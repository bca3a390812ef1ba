/*
 * Checks how an injector looks up a provider by interface type in an ordered list. The small
 * structs below implement one or both of two interfaces and return distinct numbers, so a result
 * shows which provider answered. The tests follow a list through adding, copying, moving and
 * WithFirst, to pin down when two injectors share a list and when they have separate ones. The
 * last test covers the lookup that throws instead of returning null.
 */
#include "tervan_base/DependencyInjector.h"

#include <gtest/gtest.h>

namespace {

using Tervan::DependencyInjectionBase;
using Tervan::DependencyInjector;

// Virtual inheritance gives Both a single DependencyInjectionBase subobject, so converting it to
// that base is unambiguous. The way back down from a virtual base needs dynamic_cast; static_cast
// does not compile.
struct FirstInterface : virtual DependencyInjectionBase {
    virtual int First() const = 0;
};
struct SecondInterface : virtual DependencyInjectionBase {
    virtual int Second() const = 0;
};
struct Both : FirstInterface, SecondInterface {
    explicit Both(int value) : mValue(value) {}
    int First() const override { return mValue; }
    // Negated, so an answer through the wrong interface cannot look right.
    int Second() const override { return -mValue; }
    int mValue;
};
// Has no SecondInterface, so a search for that one must go past it.
struct OnlyFirst : FirstInterface {
    int First() const override { return 100; }
};

TEST(DependencyInjectorTest, EmptyInjectorFindsNothing) {
    const DependencyInjector injector;
    EXPECT_EQ(injector.Get<FirstInterface>(), nullptr);
}

TEST(DependencyInjectorTest, FirstMatchInInsertionOrderWins) {
    DependencyInjector injector;
    injector.Add(nullptr);  // kept, and passed over by the search
    injector.Add(std::make_shared<OnlyFirst>());
    injector.Add(std::make_shared<Both>(5));
    EXPECT_EQ(injector.Get<FirstInterface>()->First(), 100);
    // This search has to pass both the null entry and OnlyFirst to reach the third provider.
    EXPECT_EQ(injector.Get<SecondInterface>()->Second(), -5);
}

TEST(DependencyInjectorTest, ProviderWithTwoInterfacesIsFoundUnderEachAndSharesOwnership) {
    DependencyInjector injector;
    auto both = std::make_shared<Both>(3);
    injector.Add(both);
    auto first = injector.Get<FirstInterface>();
    auto second = injector.Get<SecondInterface>();
    EXPECT_EQ(first->First(), 3);
    EXPECT_EQ(second->Second(), -3);
    EXPECT_EQ(both.use_count(), 4);  // ours, the list's, and the two aliases
}

// The copy is made after the first Add, so both injectors refer to one list and a provider added
// through the copy appears in the original.
TEST(DependencyInjectorTest, CopiesShareTheListOnceItExists) {
    DependencyInjector original;
    original.Add(std::make_shared<OnlyFirst>());
    DependencyInjector copy = original;
    copy.Add(std::make_shared<Both>(9));
    EXPECT_NE(original.Get<SecondInterface>(), nullptr);
}

// The opposite of the previous case: with nothing added yet there is no list to share, so the
// later Add reaches only the copy.
TEST(DependencyInjectorTest, CopyOfAnEmptyInjectorGetsItsOwnList) {
    DependencyInjector original;
    DependencyInjector copy = original;
    copy.Add(std::make_shared<Both>(9));
    EXPECT_EQ(original.Get<SecondInterface>(), nullptr);
    EXPECT_NE(copy.Get<SecondInterface>(), nullptr);
}

TEST(DependencyInjectorTest, MovedFromInjectorIsEmpty) {
    DependencyInjector source;
    source.Add(std::make_shared<Both>(1));
    DependencyInjector target = std::move(source);
    EXPECT_EQ(source.Get<FirstInterface>(), nullptr);  // NOLINT(bugprone-use-after-move)
    EXPECT_NE(target.Get<FirstInterface>(), nullptr);
    DependencyInjector assigned;
    assigned = std::move(target);
    EXPECT_EQ(target.Get<FirstInterface>(), nullptr);  // NOLINT(bugprone-use-after-move)
    EXPECT_NE(assigned.Get<FirstInterface>(), nullptr);
}

// A node's own injector: its provider is found first, the shared ones after it, and the original list is not changed.
TEST(DependencyInjectorTest, WithFirstPutsTheProviderBeforeACopyOfTheList) {
    DependencyInjector shared;
    shared.Add(std::make_shared<Both>(1));
    const DependencyInjector own = shared.WithFirst(std::make_shared<OnlyFirst>());
    EXPECT_EQ(own.Get<FirstInterface>()->First(), 100);
    EXPECT_EQ(own.Get<SecondInterface>()->Second(), -1);
    EXPECT_EQ(shared.Get<FirstInterface>()->First(), 1);
    // Nested: the nearest provider wins.
    EXPECT_EQ(own.WithFirst(std::make_shared<Both>(7)).Get<FirstInterface>()->First(), 7);
    // The lists are apart from then on.
    DependencyInjector before;
    before.Add(std::make_shared<OnlyFirst>());
    // A null provider is accepted and the existing entries are still copied behind it.
    DependencyInjector after = before.WithFirst(nullptr);
    before.Add(std::make_shared<Both>(2));
    after.Add(std::make_shared<Both>(3));
    EXPECT_EQ(before.Get<SecondInterface>()->Second(), -2);
    // Were the list still shared, Both(2) would come first here and the result would be -2.
    EXPECT_EQ(after.Get<SecondInterface>()->Second(), -3);
    EXPECT_EQ(DependencyInjector().WithFirst(std::make_shared<Both>(4)).Get<SecondInterface>()->Second(), -4);
}

TEST(DependencyInjectorTest, RequireProviderThrowsForAMissingOne) {
    DependencyInjector injector;
    injector.Add(std::make_shared<OnlyFirst>());
    EXPECT_EQ(Tervan::RequireProvider<FirstInterface>(injector)->First(), 100);
    try {
        Tervan::RequireProvider<SecondInterface>(injector);
        // Reached only if nothing was thrown, since the lookup above must leave by exception.
        FAIL();
    } catch (const Tervan::TervanException& error) {
        EXPECT_STREQ(error.what(), "Unable to obtain desired interface");
    }
}

} // namespace
