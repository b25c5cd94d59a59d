/* SPDX-License-Identifier: MIT */
/*
 * An SSD1306 128x64 monochrome OLED controller on I2C (address 0x3C or 0x3D), built against
 * sorvel_sim/part.h alone; it writes what the panel shows to a PNG (libpng) at the end of the run.
 *
 * After its address, the master sends a control byte: Co (bit 7) and D/C# (bit 6). With Co 0 every
 * later byte of the transfer is a command (D/C# 0) or display data (D/C# 1); with Co 1 one byte
 * follows and then another control byte. Commands as the chip has them (with their argument
 * bytes): display off/on 0xAE/0xAF, contrast 0x81, entire display on 0xA4/0xA5, normal/inverse
 * 0xA6/0xA7, addressing mode 0x20 (0 horizontal, 1 vertical, 2 page), column address 0x21,
 * page address 0x22, page start 0xB0-0xB7 and the column nibbles 0x00-0x1F (page mode), start
 * line 0x40-0x7F, segment remap 0xA0/0xA1, COM scan direction 0xC0/0xC8, display offset 0xD3,
 * charge pump 0x8D (0x14 on), and, taken and ignored, the multiplex ratio 0xA8, clock 0xD5,
 * pre-charge 0xD9, COM pins 0xDA, VCOMH 0xDB, scrolling 0x26/0x27/0x29/0x2A/0xA3/0x2E/0x2F and
 * NOP 0xE3. The panel is lit only with the display on and the charge pump enabled (the module's
 * only supply of the panel voltage). A data byte is a column of 8 pixels of a page, bit 0 on top.
 * The PNG shows the panel as it looks on the usual module, whose glass is mounted turned round
 * (segment 127 on the left, COM63 on top): with the segment remap (0xA1) and the COM scan
 * reversed (0xC8), as drivers set them, RAM column 0 is on the left and page 0 on top. Lit pixels
 * are grey to white with the contrast, each `scale` by `scale` image pixels.
 */
#include <png.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sorvel_sim/part.h"

#define WIDTH 128
#define HEIGHT 64
#define PAGES (HEIGHT / 8)

typedef struct ssd1306 {
    const sorvel_sim_host* host;
    uint8_t ram[PAGES][WIDTH];
    /* the transfer */
    int expect_control;
    int continuation; /* Co 0: every byte after is of the same kind */
    int data;         /* D/C# */
    uint8_t cmd[8];
    unsigned cmd_len, cmd_need;
    /* state */
    int on, charge_pump, entire_on, inverse, remap, com_reverse;
    unsigned contrast, mode, start_line, offset;
    unsigned col, col_start, col_end, page, page_start, page_end;
    /* parameters */
    char png[512];
    unsigned scale;
} ssd1306;

static unsigned args_of(uint8_t c) {
    switch (c) {
        case 0x81:
        case 0x20:
        case 0xA8:
        case 0xD3:
        case 0xD5:
        case 0xD9:
        case 0xDA:
        case 0xDB:
        case 0x8D:
            return 1;
        case 0x21:
        case 0x22:
        case 0xA3:
            return 2;
        case 0x29:
        case 0x2A:
            return 5;
        case 0x26:
        case 0x27:
            return 6;
        default:
            return 0;
    }
}

static void power_on(ssd1306* s) {
    memset(s->ram, 0, sizeof s->ram);
    s->on = 0;
    s->charge_pump = 0;
    s->entire_on = 0;
    s->inverse = 0;
    s->remap = 0;
    s->com_reverse = 0;
    s->contrast = 0x7F;
    s->mode = 2;
    s->start_line = 0;
    s->offset = 0;
    s->col = 0;
    s->col_start = 0;
    s->col_end = WIDTH - 1;
    s->page = 0;
    s->page_start = 0;
    s->page_end = PAGES - 1;
    s->cmd_len = 0;
    s->cmd_need = 0;
}

static void command(ssd1306* s) {
    const uint8_t c = s->cmd[0];
    if (c <= 0x0F) {
        s->col = (s->col & 0xF0) | c;
    } else if (c <= 0x1F) {
        s->col = (s->col & 0x0F) | ((c & 0x07u) << 4);
    } else if (c >= 0x40 && c <= 0x7F) {
        s->start_line = c & 0x3Fu;
    } else if (c >= 0xB0 && c <= 0xB7) {
        s->page = c & 7u;
    } else {
        switch (c) {
            case 0xAE:
                s->on = 0;
                break;
            case 0xAF:
                s->on = 1;
                break;
            case 0x81:
                s->contrast = s->cmd[1];
                break;
            case 0xA4:
                s->entire_on = 0;
                break;
            case 0xA5:
                s->entire_on = 1;
                break;
            case 0xA6:
                s->inverse = 0;
                break;
            case 0xA7:
                s->inverse = 1;
                break;
            case 0xA0:
                s->remap = 0;
                break;
            case 0xA1:
                s->remap = 1;
                break;
            case 0xC0:
                s->com_reverse = 0;
                break;
            case 0xC8:
                s->com_reverse = 1;
                break;
            case 0xD3:
                s->offset = s->cmd[1] & 0x3Fu;
                break;
            case 0x8D:
                s->charge_pump = (s->cmd[1] & 0x04) != 0;
                break;
            case 0x20:
                if ((s->cmd[1] & 3) == 3) {
                    s->host->diagnostic(s->host->ctx, SORVEL_SIM_DIAG_MISUSE,
                                        "ssd1306: addressing mode 3 is invalid");
                } else {
                    s->mode = s->cmd[1] & 3u;
                }
                break;
            case 0x21:
                s->col_start = s->cmd[1] & 0x7Fu;
                s->col_end = s->cmd[2] & 0x7Fu;
                s->col = s->col_start;
                break;
            case 0x22:
                s->page_start = s->cmd[1] & 7u;
                s->page_end = s->cmd[2] & 7u;
                s->page = s->page_start;
                break;
            default:
                break; /* timing, multiplex, scrolling, NOP: nothing the picture shows */
        }
    }
}

static void command_byte(ssd1306* s, uint8_t b) {
    if (s->cmd_len == 0) {
        s->cmd_need = 1 + args_of(b);
    }
    s->cmd[s->cmd_len++] = b;
    if (s->cmd_len == s->cmd_need) {
        command(s);
        s->cmd_len = 0;
    }
}

static void data_byte(ssd1306* s, uint8_t b) {
    s->ram[s->page & 7][s->col & 0x7F] = b;
    if (s->mode == 2) { /* page: the column runs on to the end and stays there */
        if (s->col < WIDTH - 1) ++s->col;
    } else if (s->mode == 0) { /* horizontal: column, then page, in the window */
        if (s->col >= s->col_end) {
            s->col = s->col_start;
            s->page = s->page >= s->page_end ? s->page_start : s->page + 1;
        } else {
            ++s->col;
        }
    } else { /* vertical: page, then column */
        if (s->page >= s->page_end) {
            s->page = s->page_start;
            s->col = s->col >= s->col_end ? s->col_start : s->col + 1;
        } else {
            ++s->page;
        }
    }
}

/* Whether the pixel at row y, column x of the panel is lit. */
static int lit(const ssd1306* s, unsigned x, unsigned y) {
    if (!s->on || !s->charge_pump) return 0;
    if (s->entire_on) return 1;
    /* The usual module mounts the glass turned round: SEG127 on the left, COM63 on top. */
    const unsigned com = HEIGHT - 1 - y, segment = WIDTH - 1 - x;
    const unsigned row = s->com_reverse ? HEIGHT - 1 - com : com;
    const unsigned line = (row + s->start_line + s->offset) % HEIGHT;
    const unsigned seg = s->remap ? WIDTH - 1 - segment : segment;
    const int on = (s->ram[line / 8][seg] >> (line % 8)) & 1;
    return s->inverse ? !on : on;
}

static int write_png(ssd1306* s, const char* path) {
    FILE* f = fopen(path, "wb");
    if (f == NULL) return -1;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
    png_infop info = png != NULL ? png_create_info_struct(png) : NULL;
    const unsigned w = WIDTH * s->scale, h = HEIGHT * s->scale;
    png_bytep row = malloc(w);
    if (png == NULL || info == NULL || row == NULL || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        free(row);
        fclose(f);
        return -1;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    /* A lit pixel from grey (contrast 0) to white (255). */
    const png_byte bright = (png_byte)(96 + s->contrast * 159 / 255);
    for (unsigned y = 0; y < h; ++y) {
        for (unsigned x = 0; x < w; ++x) row[x] = lit(s, x / s->scale, y / s->scale) ? bright : 0;
        png_write_row(png, row);
    }
    png_write_end(png, NULL);
    png_destroy_write_struct(&png, &info);
    free(row);
    return fclose(f) == 0 ? 0 : -1;
}

static const sorvel_sim_param params[] = {
    {"png", SORVEL_SIM_PARAM_TEXT, 0, 0, "", "", "write what the panel shows to this PNG file at exit", 0},
    {"scale", SORVEL_SIM_PARAM_INT, 1, 16, "image pixels", "4", "the size of a panel pixel in the PNG", 0},
    {"snapshot", SORVEL_SIM_PARAM_TEXT, 0, 0, "", "",
     "write what the panel shows now to this PNG file (from a pin script)", SORVEL_SIM_PARAM_RUNTIME},
};

static void* create(const sorvel_sim_host* host) {
    ssd1306* s = calloc(1, sizeof *s);
    if (s == NULL) return NULL;
    s->host = host;
    s->scale = 4;
    power_on(s);
    return s;
}

static void destroy(void* self) { free(self); }

static int32_t set_param(void* self, uint32_t index, const char* value, char* error, uint32_t size) {
    ssd1306* s = self;
    if (index == 0 || index == 2) {
        if (strlen(value) >= sizeof s->png) {
            snprintf(error, size, "the file name is longer than %u bytes", (unsigned)sizeof s->png - 1);
            return -1;
        }
        if (index == 0) {
            memcpy(s->png, value, strlen(value) + 1);
        } else if (write_png(s, value) != 0) {
            snprintf(error, size, "cannot write %s", value);
            return -1;
        }
    } else {
        s->scale = (unsigned)strtoul(value, NULL, 0);
    }
    return 0;
}

static void reset(void* self) { power_on(self); }

static int32_t start(void* self, uint8_t addr7, int32_t read, int32_t repeated) {
    ssd1306* s = self;
    (void)addr7;
    (void)repeated;
    if (read) return 1; /* the status read: D6 display off; reads return it */
    s->expect_control = 1;
    s->continuation = 0;
    return 1;
}

static int32_t write_byte(void* self, uint8_t b) {
    ssd1306* s = self;
    if (s->expect_control) {
        s->continuation = (b & 0x80) == 0;
        s->data = (b & 0x40) != 0;
        s->expect_control = 0;
        return 1;
    }
    if (s->data)
        data_byte(s, b);
    else
        command_byte(s, b);
    if (!s->continuation) s->expect_control = 1;
    return 1;
}

static uint8_t read_byte(void* self) {
    ssd1306* s = self;
    return s->on ? 0x00 : 0x40;
}

static void stop(void* self) { (void)self; }

static void finish(void* self) {
    ssd1306* s = self;
    if (s->png[0] != '\0' && write_png(s, s->png) != 0) {
        fprintf(stderr, "sorvel-sim: ssd1306: cannot write %s\n", s->png);
    }
}

static size_t save(void* self, uint8_t* buf, size_t size) {
    ssd1306* s = self;
    if (buf != NULL && size >= sizeof s->ram) memcpy(buf, s->ram, sizeof s->ram);
    return sizeof s->ram;
}

static int32_t restore(void* self, const uint8_t* buf, size_t size) {
    ssd1306* s = self;
    if (size != sizeof s->ram) return -1;
    memcpy(s->ram, buf, size);
    return 0;
}

static const sorvel_sim_part part = {
    .abi_version = SORVEL_SIM_PART_ABI_VERSION,
    .name = "ssd1306",
    .summary = "128x64 OLED display controller on I2C (0x3C/0x3D), shown in a PNG",
    .params = params,
    .param_count = sizeof params / sizeof params[0],
    .create = create,
    .destroy = destroy,
    .set_param = set_param,
    .reset = reset,
    .save = save,
    .restore = restore,
    .finish = finish,
    .i2c = {.start = start, .write = write_byte, .read = read_byte, .stop = stop, .max_hz = 400000},
};

const sorvel_sim_part* sorvel_sim_part_entry(uint32_t host_abi_version) {
    (void)host_abi_version;
    return &part;
}
