#ifndef LIGHT_TEST_TOOLS_LIGHT_WEB_PAGE_FILES_H_
#define LIGHT_TEST_TOOLS_LIGHT_WEB_PAGE_FILES_H_

#include <cstddef>

// The page's own files (tools/light_web/page), built into the program.
struct EmbeddedFile {
  const unsigned char* data;
  std::size_t size;
};

// The file of that name ("index.html"); no data for another name.
EmbeddedFile PageFile(const char* name);

#endif  // LIGHT_TEST_TOOLS_LIGHT_WEB_PAGE_FILES_H_
