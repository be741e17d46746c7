#pragma once
// GMime behind RAII, for the outgoing messages of this folder. Internal to this folder.
#include <gmime/gmime.h>

#include <memory>
#include <string>

#include "common/result.h"

namespace velmora::compose {

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

void ensure_gmime();

// The Date header with the current time, in UTC.
void set_date_now(GMimeMessage* message);

// The object as text with CRLF line ends.
Result<std::string> write_dos(GMimeObject* object);

}  // namespace velmora::compose
