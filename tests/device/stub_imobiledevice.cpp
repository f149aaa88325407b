// Stands in for libimobiledevice with none of its functions: a device library missing its parts.
extern "C" int halcyrix_not_the_device_library() {
    return 0;
}
