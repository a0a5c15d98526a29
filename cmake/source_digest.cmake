# Run after each link of the program (cmake -P): writes the digest of the
# program's sources beside it, so that a program taken from another build
# folder is seen to come from the same sources or not.
# Usage: cmake -DSOURCE_DIR=DIR -DOUTPUT=FILE -P source_digest.cmake
file(GLOB sources RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*.cpp ${SOURCE_DIR}/*.h)
list(SORT sources)
set(digests "")
foreach(source ${sources})
  file(SHA256 ${SOURCE_DIR}/${source} digest)
  string(APPEND digests "${digest}  ${source}\n")
endforeach()
file(WRITE ${OUTPUT} "${digests}")
