/*
 * Tests GObjectPtr's reference handling on plain and initially unowned objects: adopt takes over
 * an existing reference, ref adds one, and move, assignment, release and reset hand references on
 * or let them go. Watched creates each object and registers a weak pointer that GLib sets to null
 * on finalization, so a test sees through alive whether the object was freed and through ref_count
 * how many references remain.
 */
#include <gtest/gtest.h>

#include <utility>

#include "common/gobject_ptr.h"

namespace tamri {
namespace {

// An object that notes when it is finalized, so a test sees a leak or an early release.
struct Watched {
    GObject* object;
    gpointer alive;

    explicit Watched(GType type) : object(G_OBJECT(g_object_new(type, nullptr))), alive(object) {
        g_object_add_weak_pointer(object, &alive);
    }
    // The weak pointer is removed only while the object still exists; after finalization alive is
    // already null and there is nothing left to remove.
    ~Watched() {
        if (alive != nullptr) {
            g_object_remove_weak_pointer(object, &alive);
        }
    }
    guint references() const { return object->ref_count; }
};

TEST(GObjectPtrTest, AnAdoptedReferenceIsLetGoWhenTheOwnerEnds) {
    Watched plain(G_TYPE_OBJECT);
    {
        auto owner = GObjectPtr<GObject>::adopt(plain.object);
        EXPECT_EQ(plain.object, owner.get());
        EXPECT_EQ(1u, plain.references());
    }
    EXPECT_EQ(nullptr, plain.alive);
}

TEST(GObjectPtrTest, AFloatingReferenceIsSunkOnceWhetherAdoptedOrReferenced) {
    // A fresh widget is floating: the owner must take that reference over, not add one to it,
    // or the widget outlives every holder.
    for (const bool adopted : {true, false}) {
        Watched floating(G_TYPE_INITIALLY_UNOWNED);
        ASSERT_TRUE(g_object_is_floating(floating.object));
        {
            // Both adopt and ref are expected to sink the floating reference rather than add one,
            // leaving a count of 1 that the owner's end drops to finalization.
            auto owner = adopted ? GObjectPtr<GObject>::adopt(floating.object)
                                 : GObjectPtr<GObject>::ref(floating.object);
            EXPECT_FALSE(g_object_is_floating(floating.object)) << adopted;
            EXPECT_EQ(1u, floating.references()) << adopted;
        }
        EXPECT_EQ(nullptr, floating.alive) << adopted;
    }
}

TEST(GObjectPtrTest, AReferenceTakenLeavesTheCallersOwn) {
    Watched plain(G_TYPE_OBJECT);
    {
        auto owner = GObjectPtr<GObject>::ref(plain.object);
        EXPECT_EQ(2u, plain.references());
    }
    EXPECT_EQ(1u, plain.references());
    g_object_unref(plain.object);
    EXPECT_EQ(nullptr, plain.alive);
}

TEST(GObjectPtrTest, AMoveHandsTheReferenceOverAndAssignmentLetsTheOldOneGo) {
    Watched first(G_TYPE_OBJECT);
    Watched second(G_TYPE_OBJECT);
    auto owner = GObjectPtr<GObject>::adopt(first.object);
    GObjectPtr<GObject> moved = std::move(owner);
    EXPECT_FALSE(owner);
    EXPECT_EQ(first.object, moved.get());
    EXPECT_EQ(1u, first.references());

    moved = GObjectPtr<GObject>::adopt(second.object);
    EXPECT_EQ(nullptr, first.alive);
    EXPECT_EQ(second.object, moved.get());

    // release gives up the reference without dropping it, so the object stays alive until it is
    // adopted again and reset.
    GObject* handed = moved.release();
    EXPECT_FALSE(moved);
    EXPECT_EQ(second.object, handed);
    EXPECT_NE(nullptr, second.alive);
    moved = GObjectPtr<GObject>::adopt(handed);
    moved.reset();
    EXPECT_EQ(nullptr, second.alive);
    EXPECT_FALSE(GObjectPtr<GObject>::adopt(nullptr));
}

} // namespace
} // namespace tamri
