// The storage of values: handles, element arrays in the handle's block, long texts, arenas and
// the detaching copy.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "qova/any/arena.h"
#include "qova/any/handle.h"
#include "qova/any/variant.h"

namespace qova::any {
namespace {

TEST(StorageTest, TextsUpToTheInlineSizeLiveInTheValue) {
  static_assert(sizeof(Variant) == 16);
  for (std::size_t n : {0, 1, 7, 8, 13, 14, 15, 16, 100, 5000}) {
    SCOPED_TRACE(n);
    std::string s(n, 'a');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    const Variant v(s);
    EXPECT_EQ(v.text(), s);
    const bool inline_text = n <= Variant::kInlineText;
    EXPECT_EQ(v.text().data() == reinterpret_cast<const char*>(&v), inline_text);
    // A copy of a long text shares its characters; a short one has its own.
    const Variant copy = v;
    EXPECT_EQ(copy.text(), s);
    EXPECT_EQ(copy.text().data() == v.text().data(), !inline_text && n > 0);
    Variant moved = Variant(copy);
    Variant target(std::move(moved));
    EXPECT_TRUE(moved.is_null());  // NOLINT: a moved-from value is null
    EXPECT_EQ(target.text(), s);
    EXPECT_EQ(target, v);
  }
}

TEST(StorageTest, ListsMadeWithRoomGrowOutOfIt) {
  List l = MakeListWithRoom(3);
  l->push_back(Variant(1.0));
  l->push_back(Variant(std::string(40, 'x')));
  l->push_back(Variant::NewList({Variant("in")}));
  const Variant* first = l->data();
  // Beyond the room the elements move to an allocation of their own, intact.
  for (int i = 0; i < 100; ++i) l->push_back(Variant(static_cast<double>(i)));
  EXPECT_NE(l->data(), first);
  ASSERT_EQ(l->size(), 103u);
  EXPECT_EQ((*l)[0], Variant(1.0));
  EXPECT_EQ((*l)[1].text(), std::string(40, 'x'));
  EXPECT_EQ((*l)[2].list()->at(0).text(), "in");
  EXPECT_EQ(l->back(), Variant(99.0));
  l->erase(l->begin() + 1, l->begin() + 3);
  l->insert(l->begin(), Variant("front"));
  EXPECT_EQ(l->size(), 102u);
  EXPECT_EQ((*l)[0].text(), "front");
  EXPECT_EQ((*l)[1], Variant(1.0));
  EXPECT_EQ((*l)[2], Variant(0.0));
  // Taking the elements out of a block's room moves them one by one.
  List room = MakeListWithRoom(2);
  room->push_back(Variant("a"));
  room->push_back(Variant(std::string(30, 'b')));
  ListStorage taken = std::move(*room);
  EXPECT_TRUE(room->empty());
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[1].text(), std::string(30, 'b'));
  room->push_back(Variant("again"));  // the emptied list still works
  EXPECT_EQ(room->size(), 1u);
}

TEST(StorageTest, HandlesCountTheirCopies) {
  List a = MakeList();
  EXPECT_EQ(a.use_count(), 1);
  {
    List b = a;
    const Variant v = Variant::FromList(b);
    EXPECT_EQ(a.use_count(), 3);
    EXPECT_EQ(v.list().get(), a.get());
  }
  EXPECT_EQ(a.use_count(), 1);
  List none;
  EXPECT_EQ(none.use_count(), 0);
  EXPECT_TRUE(none == nullptr);
  EXPECT_FALSE(a == none);
  a.reset();
  EXPECT_TRUE(a == nullptr);
}

// A decoded-style document: lists and maps carved from an arena, with long texts. As a decoder
// does, `root` marks the top list as the document's root, which lets it go whole.
Variant ArenaDocument(int records, bool root = false) {
  ArenaScope arena(records * 100);
  List top = MakeListWithRoom(static_cast<std::size_t>(records), arena.get());
  for (int i = 0; i < records; ++i) {
    std::vector<StrMapStorage::value_type> members;
    members.emplace_back("name",
                         Variant::FromText("record number " + std::to_string(i), arena.get()));
    members.emplace_back("id", Variant(static_cast<double>(i)));
    List tags = MakeListWithRoom(2, arena.get());
    tags->push_back(Variant::FromText("short", arena.get()));
    tags->push_back(Variant::FromText(std::string(20, 't'), arena.get()));
    members.emplace_back("tags", Variant::FromList(tags));
    top->push_back(Variant::FromPlainMap(StrMapStorage::BuildShared(
        arena.get(), members.size(),
        [&](std::size_t k) { return std::string_view(members[k].first); },
        [&](std::size_t k) -> Variant&& { return std::move(members[k].second); })));
  }
  Variant doc = Variant::FromList(std::move(top));
  if (root) doc.MarkArenaRoot();
  return doc;
}

TEST(StorageTest, AMemberKeepsTheArenaAndADeepCopyDoesNot) {
  const std::size_t before = Arena::BytesHeld() - Arena::BytesCached();
  Variant kept;
  Variant detached;
  {
    Variant doc = ArenaDocument(2000);
    EXPECT_NE(doc.list().arena(), nullptr);
    kept = (*doc.list())[7];
    detached = DeepCopy(kept);
    EXPECT_EQ(detached, kept);
    EXPECT_EQ(detached.str_map().arena(), nullptr);
    EXPECT_NE(detached.str_map().get(), kept.str_map().get());
    EXPECT_NE(detached.str_map()->at("tags").list().get(), kept.str_map()->at("tags").list().get());
  }
  // The kept member pins the whole document's chunks...
  EXPECT_GT(Arena::BytesHeld() - Arena::BytesCached(), before + 100 * 1000);
  EXPECT_EQ(kept.str_map()->at("name").text(), "record number 7");
  EXPECT_EQ(kept.str_map()->at("tags").list()->at(1).text(), std::string(20, 't'));
  // ...and changing it still works: what it grows into is its own.
  (*kept.str_map())["more"] = Variant(std::string(50, 'm'));
  kept.str_map()->at("tags").list()->push_back(Variant("x"));
  EXPECT_EQ(kept.str_map()->size(), 4u);
  kept = Variant();
  EXPECT_EQ(Arena::BytesHeld() - Arena::BytesCached(), before);
  // The detached copy holds none of it.
  EXPECT_EQ(detached.str_map()->at("name").text(), "record number 7");
  EXPECT_EQ(detached.str_map()->at("tags").list()->size(), 2u);
}

// A document whose root goes while nothing else of it was shared or changed is given back whole;
// every way of sharing or changing a piece must make it go block by block instead, or the piece
// would be freed under its holder (AddressSanitizer) or what was stored into it would leak
// (LeakSanitizer). Each case acts on a fresh document, drops the root, then reads what it kept.
TEST(StorageTest, ADocumentGoesWholeOnlyWhileNothingOfItWasSharedOrChanged) {
  const std::string long_text(40, 'h');
  struct Case {
    const char* name;
    // Acts on the document; gives what it kept, to be read after the root is gone.
    Variant (*act)(const Variant& doc, const std::string& long_text);
    // What the kept value's default-like check expects (empty: nothing kept).
    std::string expect;
  };
  const Case cases[] = {
      {"untouched", [](const Variant&, const std::string&) { return Variant(); }, ""},
      {"the root copied", [](const Variant& doc, const std::string&) { return doc; }, "list"},
      // Read without reaching for change (read()), so that only the copy tells.
      {"a member copied",
       [](const Variant& doc, const std::string&) { return (*doc.list().read())[7]; },
       "record number 7"},
      {"a long text copied",
       [](const Variant& doc, const std::string&) {
         return doc.list().read()->at(3).str_map().read()->at("tags").list().read()->at(1);
       },
       std::string(20, 't')},
      {"a member moved out",
       [](const Variant& doc, const std::string&) { return std::move((*doc.list())[5]); },
       "record number 5"},
      {"a member erased after being copied",
       [](const Variant& doc, const std::string&) {
         Variant kept = (*doc.list())[2];
         doc.list()->erase(doc.list()->begin() + 2);
         return kept;
       },
       "record number 2"},
      {"heap values stored into it",
       [](const Variant& doc, const std::string& text) {
         doc.list()->at(0).str_map()->at("tags").list()->push_back(Variant(text));
         (*doc.list()->at(1).str_map())["more"] = Variant::NewList({Variant(text)});
         return Variant();
       },
       ""},
      {"the root grown out of its room",
       [](const Variant& doc, const std::string& text) {
         doc.list()->push_back(Variant(text));
         return Variant();
       },
       ""},
  };
  const std::size_t before = Arena::BytesHeld() - Arena::BytesCached();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Variant kept;
    {
      Variant doc = ArenaDocument(64, /*root=*/true);
      kept = c.act(doc, long_text);
    }
    if (c.expect.empty()) {
      EXPECT_TRUE(kept.is_null());
    } else if (c.expect == "list") {
      EXPECT_EQ(kept.list()->size(), 64u);
      EXPECT_EQ(kept.list()->at(63).str_map()->at("name").text(), "record number 63");
    } else if (kept.kind() == Kind::kText) {
      EXPECT_EQ(kept.text(), c.expect);
    } else {
      EXPECT_EQ(kept.str_map()->at("name").text(), c.expect);
      EXPECT_EQ(kept.str_map()->at("tags").list()->at(1).text(), std::string(20, 't'));
    }
    kept = Variant();
    EXPECT_EQ(Arena::BytesHeld() - Arena::BytesCached(), before);
  }
}

// The root handed to other threads, which copy members out and drop it in any order.
TEST(StorageTest, ADocumentGoesWholeOnAnotherThread) {
  const std::size_t before = Arena::BytesHeld() - Arena::BytesCached();
  for (int round = 0; round < 20; ++round) {
    Variant doc = ArenaDocument(64, /*root=*/true);
    std::vector<std::thread> threads;
    std::atomic<int> sum{0};
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([copy = doc, t, &sum]() mutable {
        Variant member;
        if (t % 2 == 1) member = (*copy.list())[t];
        copy = Variant();
        if (!member.is_null()) sum += static_cast<int>(member.str_map()->at("name").text().size());
      });
    }
    doc = Variant();
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(sum.load(), 2 * 15);
  }
  EXPECT_EQ(Arena::BytesHeld() - Arena::BytesCached(), before);
}

TEST(StorageTest, DeepCopyCopiesEveryKind) {
  KeyedMap keyed = MakeKeyedMap({{Variant(int64_t{1}), Variant::NewList({Variant("v")})}});
  Variant cell = Variant::NewRef(Variant::NewList({Variant(2.0)}));
  StrMapStorage members;
  members["bytes"] = Variant::Bytes(std::string(20, '\x01'));
  members["keyed"] = Variant::FromKeyedMap(keyed);
  members["ref"] = cell;
  members["absent"] = Variant::FromList(nullptr);
  members["u8"] = Variant::Uint8(7);
  const Variant v = Variant::NewMapStrAny(std::move(members));
  const Variant copy = DeepCopy(v);
  EXPECT_EQ(copy.kind(), Kind::kMapStrAny);
  EXPECT_EQ(copy, v);
  const StrMapStorage& m = *copy.str_map();
  EXPECT_NE(m.at("bytes").bytes().get(), v.str_map()->at("bytes").bytes().get());
  EXPECT_NE(m.at("keyed").keyed_map().get(), keyed.get());
  EXPECT_NE(m.at("ref").ref().get(), cell.ref().get());
  EXPECT_TRUE(m.at("absent").is_absent());
  // A change to the source is not seen in the copy.
  cell.ref()->list()->push_back(Variant(3.0));
  EXPECT_EQ(m.at("ref").ref()->list()->size(), 1u);
}

TEST(StorageTest, DeepCopyOfDeepNesting) {
  Variant v = Variant::NewList();
  for (int i = 0; i < 100000; ++i) v = Variant::NewList({std::move(v)});
  const Variant copy = DeepCopy(v);
  int depth = 0;
  for (const Variant* p = &copy; !p->list()->empty(); p = &p->list()->front()) ++depth;
  EXPECT_EQ(depth, 100000);
}

// Handles to one block, and to blocks of one arena, are copied and dropped on many threads at
// once; the last one gives the memory back exactly once (ThreadSanitizer and AddressSanitizer
// watch this).
TEST(StorageTest, HandlesAreSharedAcrossThreads) {
  const std::size_t before = Arena::BytesHeld() - Arena::BytesCached();
  for (int round = 0; round < 20; ++round) {
    Variant doc = ArenaDocument(64);
    std::vector<std::thread> threads;
    std::atomic<int> sum{0};
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([member = (*doc.list())[t * 7], copy = doc, &sum] {
        for (int i = 0; i < 200; ++i) {
          Variant a = member;
          Variant b = a.str_map()->at("tags");
          sum += static_cast<int>(b.list()->size() + a.str_map()->at("name").text().size());
        }
      });
    }
    doc = Variant();
    for (std::thread& t : threads) t.join();
    EXPECT_GT(sum.load(), 0);
  }
  EXPECT_EQ(Arena::BytesHeld() - Arena::BytesCached(), before);
}

}  // namespace
}  // namespace qova::any
