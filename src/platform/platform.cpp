// The platform library's sources are one file per facility beside this one.
