"""The plots of bench/run as hand-written SVG: MiB/s against file size (and the scale rows'
ratios against the number of processes at once), one line per program, the x axis in powers of
two."""
import math

WIDTH, HEIGHT = 760, 440
LEFT, RIGHT, TOP, BOTTOM = 70, 170, 40, 60  # margins around the plotting area
COLOURS = ("#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b")


def escape(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def nice_step(top):
    """A round step for about five grid lines up to top."""
    raw = top / 5
    power = 10 ** math.floor(math.log10(raw))
    return next(step * power for step in (1, 2, 2.5, 5, 10) if step * power >= raw)


def throughput_svg(series, title, x_unit="MiB", y_unit="MiB/s", x_label="file size, MiB"):
    """series: name -> [(size in x_unit, value in y_unit)], sizes ascending and the same for
    every name."""
    sizes = sorted({size for points in series.values() for size, _ in points})
    top = max((rate for points in series.values() for _, rate in points), default=1) * 1.1
    step = nice_step(top)
    top = math.ceil(top / step) * step
    inner_w, inner_h = WIDTH - LEFT - RIGHT, HEIGHT - TOP - BOTTOM
    low, high = math.log2(sizes[0]), math.log2(sizes[-1]) if len(sizes) > 1 else 1

    def x(size):
        span = high - low or 1
        return LEFT + (math.log2(size) - low) / span * inner_w

    def y(rate):
        return TOP + inner_h - rate / top * inner_h

    parts = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{WIDTH}" height="{HEIGHT}" '
             f'viewBox="0 0 {WIDTH} {HEIGHT}" font-family="sans-serif" font-size="12">',
             f'<rect width="{WIDTH}" height="{HEIGHT}" fill="white"/>',
             f'<text x="{WIDTH / 2}" y="22" text-anchor="middle" font-size="14">'
             f'{escape(title)}</text>']
    rate = 0.0
    while rate <= top + step / 2:
        parts.append(f'<line x1="{LEFT}" y1="{y(rate):.1f}" x2="{LEFT + inner_w}" '
                     f'y2="{y(rate):.1f}" stroke="#ddd"/>')
        parts.append(f'<text x="{LEFT - 6}" y="{y(rate) + 4:.1f}" text-anchor="end">'
                     f'{rate:g}</text>')
        rate += step
    for size in sizes:
        parts.append(f'<line x1="{x(size):.1f}" y1="{TOP}" x2="{x(size):.1f}" '
                     f'y2="{TOP + inner_h}" stroke="#eee"/>')
        parts.append(f'<text x="{x(size):.1f}" y="{TOP + inner_h + 18}" text-anchor="middle">'
                     f'{size:g}</text>')
    parts.append(f'<text x="{LEFT + inner_w / 2}" y="{HEIGHT - 16}" text-anchor="middle">'
                 f'{escape(x_label)}</text>')
    parts.append(f'<text x="18" y="{TOP + inner_h / 2}" text-anchor="middle" '
                 f'transform="rotate(-90 18 {TOP + inner_h / 2})">{escape(y_unit)}</text>')
    parts.append(f'<rect x="{LEFT}" y="{TOP}" width="{inner_w}" height="{inner_h}" '
                 f'fill="none" stroke="#333"/>')
    for index, (name, points) in enumerate(series.items()):
        colour = COLOURS[index % len(COLOURS)]
        path = " ".join(f"{x(size):.1f},{y(rate):.1f}" for size, rate in points)
        parts.append(f'<polyline points="{path}" fill="none" stroke="{colour}" '
                     f'stroke-width="2"/>')
        for size, rate in points:
            parts.append(f'<circle cx="{x(size):.1f}" cy="{y(rate):.1f}" r="3" fill="{colour}">'
                         f'<title>{escape(name)}: {rate:.2f} {escape(y_unit)} at {size:g} '
                         f'{escape(x_unit)}</title>'
                         f'</circle>')
        legend_y = TOP + 10 + index * 20
        parts.append(f'<line x1="{LEFT + inner_w + 14}" y1="{legend_y}" '
                     f'x2="{LEFT + inner_w + 38}" y2="{legend_y}" stroke="{colour}" '
                     f'stroke-width="2"/>')
        parts.append(f'<text x="{LEFT + inner_w + 44}" y="{legend_y + 4}">{escape(name)}</text>')
    parts.append("</svg>")
    return "\n".join(parts) + "\n"
