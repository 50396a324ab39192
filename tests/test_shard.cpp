// Shards: the fixed name hash, the partition of a folder's names, the shard options and folders.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cls_pred/batch/shard.h"
#include "cls_pred/cls_pred.h"
#include "fixtures/capture.h"
#include "fixtures/files.h"
#include "fixtures/shared_models.h"

using namespace cls_pred;
namespace fs = std::filesystem;
using fixtures::temp_dir;
using testing::HasSubstr;

namespace {

// The hash decides which shard owns a name, so these constants must not change: another value
// would move names between shards and break runs whose parts were made at different times. The
// empty name gives the FNV offset basis, as no byte is mixed in.
TEST(shard, name_hash_is_fnv1a_64_of_the_bytes) {
  // Published FNV-1a vectors, then names whose shards earlier runs already depend on.
  struct c {
    std::string name;
    std::uint64_t hash;
  };
  for (const auto& [name, hash] : std::vector<c>{{"", 0xcbf29ce484222325ull},
                                                 {"a", 0xaf63dc4c8601ec8cull},
                                                 {"foobar", 0x85944171f73967e8ull},
                                                 {"airplane_0000.jpg", 0xc6992f24e7359ac5ull},
                                                 {"with space.JPG", 0x9b912d75a945e31aull},
                                                 {"caf\xc3\xa9.jpg", 0xc8719590970a3630ull}})
    EXPECT_EQ(name_hash(name), hash) << name;
  // The shard is the hash modulo the shard count: the hash of airplane_0000.jpg above ends in 9 as
  // a decimal number, so with 10 shards it falls in shard 9. With one shard the remainder is 0 for
  // any name.
  EXPECT_EQ(shard_of_name("airplane_0000.jpg", 10), 9);
  EXPECT_EQ(shard_of_name("caf\xc3\xa9.jpg", 1000), 424);
  EXPECT_EQ(shard_of_name("anything.jpg", 1), 0);
}

// The names must be distinct, since the partition test compares a map's size with the list's.
// Without the shared models the list still has 305 entries, 300 numbered and 5 odd ones, so that
// test runs on any machine.
std::vector<std::string> sample_names() {
  std::vector<std::string> names;
  std::string reason;
  if (fixtures::have_shared(&reason))
    for (const auto& [file, label] : fixtures::shared_labels("cifar10")) names.push_back(file);
  for (int k = 0; k < 300; ++k) names.push_back("img_" + std::to_string(k) + ".jpg");
  // Upper-case endings, a space, UTF-8 bytes and a bare ending are hashed as they stand, with no
  // folding of case.
  for (const char* odd : {"A.JPG", "b.Jpg", "with space.jpg", "caf\xc3\xa9.jpg", ".jpg"}) names.push_back(odd);
  return names;
}

TEST(shard, every_name_lands_in_exactly_one_shard_in_listing_order) {
  const auto names = sample_names();
  // One shard must keep the whole list. With 1000 shards and only the 305 made-up names many
  // shards are empty, which has to work too.
  for (const std::int64_t n : {1, 2, 3, 4, 7, 10, 64, 1000}) {
    std::map<std::string, int> seen;
    for (std::int64_t i = 0; i < n; ++i) {
      // keep_shard_names cuts the list in place, so each shard starts from a fresh copy.
      auto kept = names;
      keep_shard_names(kept, shard{i, n});
      // Kept names keep their relative order.
      auto it = names.begin();
      for (const auto& k : kept) {
        // The search resumes at the previous match, so a name that comes too early in the original
        // is not found and ends the test. A name kept twice in a row would pass here; the counts
        // in seen catch it.
        it = std::find(it, names.end(), k);
        ASSERT_NE(it, names.end()) << k << " out of order in shard " << i << "/" << n;
      }
      for (const auto& k : kept) ++seen[k];
      if (n == 4) {  // a usable spread, not everything in one shard
        // An even split is a quarter. For 305 names the bounds are 61 and 101, so 62 to 100 names
        // pass.
        EXPECT_GT(kept.size(), names.size() / 5) << i;
        EXPECT_LT(kept.size(), names.size() / 3) << i;
      }
    }
    // A lost name makes the map smaller than the list; a name claimed by two shards shows up below
    // as a count of 2.
    ASSERT_EQ(seen.size(), names.size()) << n;
    for (const auto& [name, times] : seen) EXPECT_EQ(times, 1) << name << " in " << n << " shards";
  }
}

TEST(shard, a_listing_for_a_shard_holds_its_names_alone_in_the_order_of_the_whole) {
  // A shard of a big folder lists it whole but keeps only its own names: the same names, in the
  // same order, as the whole listing cut to the shard; the rest are only counted.
  temp_dir dir("shard_listing");
  std::vector<std::string> lines;
  for (int k = 0; k < 200; ++k) {
    // Odd numbers go under sub/, such as sub/img_1.jpg, so that the recursive and listed cases
    // also have names with a folder part.
    const std::string name = (k % 2 ? "sub/" : "") + std::string("img_") + std::to_string(k) + ".jpg";
    dir.write("images/" + name, "x");
    lines.push_back(name);
  }
  dir.write("images/notes.txt", "x");
  std::reverse(lines.begin(), lines.end());  // a list runs in its own order
  std::string list;
  for (const auto& l : lines) list += l + "\n";
  const std::string list_file = dir.write("list.txt", list).string();
  const std::string images = (dir.path / "images").string();
  input_options flat, recursive, listed;
  recursive.recursive = true;
  listed.list_file = list_file;
  for (const auto* o : {&flat, &recursive, &listed}) {
    const auto whole = list_inputs(images, *o);
    // An empty listing would satisfy the comparisons below without showing anything.
    ASSERT_FALSE(whole.names.empty());
    std::size_t kept = 0;
    for (const std::int64_t i : {0, 1, 2}) {
      args a;
      a.set("shard_index", i);
      a.set("shard_count", std::int64_t{3});
      const auto part = list_inputs(images, *o, shard_names(a));
      auto expected = whole.names;
      keep_shard_names(expected, shard{i, 3});
      EXPECT_EQ(part.names, expected) << i;
      // Only names that belong to other shards count as left out, while skipped stays the same as
      // for the whole folder whichever shard asks.
      EXPECT_EQ(part.left_out, whole.names.size() - expected.size()) << i;
      EXPECT_EQ(part.skipped, whole.skipped) << i;
      kept += part.names.size();
    }
    // The three parts together account for the whole listing.
    EXPECT_EQ(kept, whole.names.size());
    EXPECT_EQ(list_inputs(images, *o, shard_names(args{})).left_out, 0u);
  }
}

TEST(shard, options_off_by_default_and_checked_when_set) {
  ::cls_pred::cls_pred p(fixtures::config(), std::vector<std::string>{});
  // The exact count fails as soon as parsing adds a field, shard fields included; they exist only
  // after set_arg.
  EXPECT_EQ(p._args.size(), 25u);  // a parse has no shard fields
  EXPECT_EQ(shard_from_args(p._args), std::nullopt);
  auto names = std::vector<std::string>{"a.jpg", "b.jpg"};
  keep_shard_names(names, p._args);
  EXPECT_EQ(names.size(), 2u);

  p.set_arg("shard_index", std::int64_t{2});
  p.set_arg("shard_count", std::int64_t{5});
  EXPECT_EQ(shard_from_args(p._args), (shard{2, 5}));

  // A pair of option values that must be refused, with the option the message has to name.
  // std::monostate stands for a value that is not set.
  struct c {
    value index, count;
    std::string names;
  };
  // Either option alone is an error, and so is an index outside 0 to count - 1: with 4 shards both
  // 4 and -1 fail. A count of 0 is refused, and the text "1" is not taken as a number.
  for (const auto& [index, count, names] : std::vector<c>{
           {std::int64_t{0}, std::monostate{}, "shard_count"},
           {std::monostate{}, std::int64_t{4}, "shard_index"},
           {std::int64_t{4}, std::int64_t{4}, "shard_index"},
           {std::int64_t{-1}, std::int64_t{4}, "shard_index"},
           {std::int64_t{0}, std::int64_t{0}, "shard_count"},
           {std::string("1"), std::int64_t{4}, "shard_index"}}) {
    args a;
    a.set("shard_index", index);
    a.set("shard_count", count);
    try {
      shard_from_args(a);
      ADD_FAILURE() << "accepted " << str(index) << "/" << str(count);
    } catch (const error& e) {
      EXPECT_THAT(e.what(), HasSubstr(names)) << str(index) << "/" << str(count);
    }
  }
}

TEST(shard, folder_names_round_trip_and_nothing_else_parses) {
  // Four digits are a minimum width: 3 is padded to 0003, while 12345 keeps its five digits.
  EXPECT_EQ(shard_folder_name({3, 10}), "shard-0003-of-0010");
  EXPECT_EQ(shard_folder_name({12345, 20000}), "shard-12345-of-20000");
  for (const shard s : {shard{0, 1}, shard{3, 10}, shard{999, 1000}, shard{12345, 20000}})
    EXPECT_EQ(parse_shard_folder_name(shard_folder_name(s)), s);
  // Refused are numbers without padding, an index equal to the count, a count of 0, trailing text,
  // a minus sign and a missing count.
  for (const std::string other : {"shard-3-of-10", "shard-0010-of-0010", "shard-0001-of-0000", "shard-0001-of-0004x",
                                  "shard--0001-of-0004", "shard-0001-of-", "images_pred", "cifar"})
    EXPECT_EQ(parse_shard_folder_name(other), std::nullopt) << other;
}

TEST(shard, result_directory_gets_the_shard_folder_and_a_rerun_replaces_only_it) {
  temp_dir t;
  ::cls_pred::cls_pred p(fixtures::config(), std::vector<std::string>{"--pred_dir", (t.path / "out").string(),
                                                                    "--img_dir", "/data/batch7/"});
  // The trailing slash of /data/batch7/ does not lead to an empty last folder name.
  EXPECT_EQ(p.get_pred_save_dir(), (t.path / "out" / "batch7").string());  // unsharded: as ever

  p.set_arg("shard_index", std::int64_t{1});
  p.set_arg("shard_count", std::int64_t{4});
  const fs::path mine = t.path / "out" / "batch7" / "shard-0001-of-0004";
  const fs::path other = t.path / "out" / "batch7" / "shard-0002-of-0004";
  fs::create_directories(mine / "images_pred");
  fs::create_directories(other);
  // Each temporary stream closes at the end of its statement, so the files are complete before the
  // call that clears the folder.
  std::ofstream(mine / "images_pred" / "Found_old.jpg") << "stale";
  std::ofstream(other / "detail.csv") << "kept";
  std::ofstream(t.path / "out" / "batch7" / "detail.csv") << "kept";

  // Asking for the directory has a side effect: it empties this shard's own folder and leaves it
  // in place, while the sibling shard and the files beside it stay.
  EXPECT_EQ(p.get_pred_save_dir(), mine.string());
  EXPECT_TRUE(fs::is_directory(mine));
  EXPECT_TRUE(fs::is_empty(mine));
  EXPECT_TRUE(fs::exists(other / "detail.csv"));
  EXPECT_TRUE(fs::exists(t.path / "out" / "batch7" / "detail.csv"));

  // A bad shard stops the run before anything is made.
  p.set_arg("shard_index", std::int64_t{4});
  EXPECT_THROW(p.get_pred_save_dir(), error);
  EXPECT_FALSE(fs::exists(t.path / "out" / "batch7" / "shard-0004-of-0004"));
  // The folder made for the valid index 1 survives the refused call.
  EXPECT_TRUE(fs::is_directory(mine));
}

}  // namespace
