#pragma once
/// Whether the image library can open windows here.

namespace cls_pred {

/// Throws an error naming DISPLAY when no X display can be opened. Qt would otherwise abort
/// the whole process on the first window.
void require_display();

}  // namespace cls_pred
