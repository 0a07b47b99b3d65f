/*
 * Checks sample table texts and the generic text with its shared buffer.
 */
#include "error.h"

#include <gtest/gtest.h>

#include <string>

TEST(KelvoError, TableTexts) {
    struct Case {
        int code;
        const char* text;
    } cases[] = {
        {0, "Success"},
        {-108, "fopen() failed"},
        {-139, "gets()/fgets() failedj"},
        {-237, "pipe() failed"},
        {501, "HTTP not implemented"},
        {404, "HTTP file not found"},
        {-100, "select() failed"},
    };
    for (const Case& c : cases) EXPECT_STREQ(kelvoerror(c.code), c.text) << c.code;
}

TEST(KelvoError, CodesOutsideTableShareOneBuffer) {
    // Mixes gaps inside the table (-135, -177, -236) with values beyond it, such as -238.
    for (int code : {-135, -1, 505, -238, -2135228409, -177, -236}) {
        EXPECT_EQ(std::string(kelvoerror(code)), "Error " + std::to_string(code));
    }
    const char* first = kelvoerror(-135);
    const char* second = kelvoerror(-1);
    EXPECT_EQ(first, second);
    // The first pointer read "Error -135" until the second call overwrote the buffer.
    EXPECT_STREQ(first, "Error -1");
}
