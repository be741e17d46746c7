#pragma once
// GMime's global set-up, done once for the whole process: every module that parses or builds MIME calls
// this first (g_mime_init itself is not safe to run twice at the same moment).
namespace velmora {
void ensure_gmime();
}
