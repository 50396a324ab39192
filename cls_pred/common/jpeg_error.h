#pragma once
// libjpeg's error handling for our reader and writer: its own error_exit ends the process, so a
// fault jumps back to the caller's setjmp instead.

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

namespace cls_pred {

struct jpeg_error_jump {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

[[noreturn]] inline void jpeg_jump_out(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<jpeg_error_jump*>(cinfo->err)->jump, 1);
}

}  // namespace cls_pred
