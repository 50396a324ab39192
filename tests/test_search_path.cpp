// The search path that module load builds from CAFFE_BVLC and the host's old path.
#include <gtest/gtest.h>

#include "cls_pred/setup/search_path.h"
#include "fixtures/test_name.h"

namespace {

using paths = std::vector<std::string>;

// Feeds a root folder and an old search path to caffe_search_path and compares the whole returned
// list with the expected one, so an entry that is lost, added, repeated or out of place fails its
// case.
struct search_path_case {
  const char* name;
  std::string caffe_home;
  paths old_path;
  paths expected;
};

class search_path : public testing::TestWithParam<search_path_case> {};

TEST_P(search_path, rebuilds_in_order) {
  const auto& c = GetParam();
  EXPECT_EQ(cls_pred::caffe_search_path(c.caffe_home, c.old_path), c.expected);
}

// The rows fix these rules: the root's python folder comes first, then the old entries in their
// order, less those holding caffe-bvlc or caffe-fast-rcnn in lower case. With root
// "/opt/caffe-bvlc" the new first entry stays although it holds a marker, while the same string in
// the old path is dropped.
INSTANTIATE_TEST_SUITE_P(
    cases, search_path,
    testing::Values(
        search_path_case{"drops_marked_entries_keeps_order", "/opt/caffe",
                         {"/a", "/x/caffe-bvlc/python", "/b", "/y/caffe-fast-rcnn/lib", "/c"},
                         {"/opt/caffe/python", "/a", "/b", "/c"}},
        search_path_case{"markers_are_case_sensitive", "/opt/caffe",
                         {"/x/Caffe-BVLC", "/y/CAFFE-FAST-RCNN"},
                         {"/opt/caffe/python", "/x/Caffe-BVLC", "/y/CAFFE-FAST-RCNN"}},
        search_path_case{"duplicate_of_first_entry_stays_in_place", "/opt/caffe",
                         {"/a", "/opt/caffe/python", "/b"},
                         {"/opt/caffe/python", "/a", "/opt/caffe/python", "/b"}},
        search_path_case{"first_entry_is_not_filtered", "/opt/caffe-bvlc",
                         {"/opt/caffe-bvlc/python", "/a"},
                         {"/opt/caffe-bvlc/python", "/a"}},
        search_path_case{"empty_root_gives_relative_entry", "", {"/a"}, {"python", "/a"}},
        search_path_case{"root_with_trailing_separator", "/opt/caffe/", {}, {"/opt/caffe/python"}}),
    fixtures::by_name);

}  // namespace
