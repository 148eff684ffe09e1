// The decorative ribbon: its shader and the easing of its pointer bend.

export const RIBBON_VERTEX_SHADER = `
attribute vec2 aPosition;
void main() {
  gl_Position = vec4(aPosition, 0.0, 1.0);
}
`;

export const RIBBON_FRAGMENT_SHADER = `
precision mediump float;
uniform vec2 uSize;
uniform vec2 uPointer;
uniform float uBend;
uniform float uGlow;

void main() {
  const float PI = 3.14159;
  const float phase = 0.3;
  vec2 uv = gl_FragCoord.xy / uSize;
  float x = uv.x;
  float aspect = uSize.x / max(uSize.y, 1.0);
  float yc = 0.52 + 0.20 * sin((1.9 * x + phase) * PI) - 0.06 * sin((5.3 * x + phase) * PI);
  float dx = (x - uPointer.x) * aspect;
  yc += exp(-6.0 * dx * dx) * (uPointer.y - yc) * 0.18 * uBend;
  float hw = 0.115 + 0.055 * sin((3.7 * x + 0.4 + phase) * PI);
  float d = abs(uv.y - yc);
  float body = 1.0 - smoothstep(hw - 0.012, hw + 0.012, d);
  float glow = 0.35 * exp(-(d * d) / (0.9 * hw * hw));
  float sheenT = (uv.y - (yc + 0.35 * hw)) / (0.5 * hw);
  float sheen = 0.22 * exp(-(sheenT * sheenT));
  float shade = 0.82 + 0.18 * cos((3.7 * x + 1.2 + phase) * PI);
  vec3 teal = vec3(0.498, 0.847, 0.816);
  vec3 lilac = vec3(0.788, 0.722, 0.941);
  vec3 amber = vec3(0.961, 0.647, 0.141);
  vec3 colour = mix(teal, lilac, smoothstep(0.05, 0.55, x));
  colour = mix(colour, amber, smoothstep(0.5, 1.0, x));
  colour = colour * shade + sheen + 0.12 * uGlow;
  float fade = smoothstep(0.0, 0.10, x) * (1.0 - smoothstep(0.86, 1.0, x))
             * smoothstep(0.0, 0.12, uv.y) * (1.0 - smoothstep(0.88, 1.0, uv.y));
  float alpha = clamp(0.78 * body + glow, 0.0, 1.0) * fade;
  gl_FragColor = vec4(colour * alpha, alpha);
}
`;

export interface Point {
  x: number;
  y: number;
}

export interface RibbonMotion {
  /** The pointer as drawn (canvas space, 0..1, y up), null before the first target. */
  pointer: Point | null;
  target: Point | null;
  bend: number;
  targetBend: number;
}

export const RESTING: RibbonMotion = { pointer: null, target: null, bend: 0, targetBend: 0 };
const EASE = 0.16;

/** One animation frame: ease the drawn pointer and the bend 16 % towards their targets; `more` asks for another frame. */
export function stepMotion(m: RibbonMotion): { motion: RibbonMotion; more: boolean } {
  let pointer = m.pointer;
  if (m.target) {
    pointer = pointer
      ? { x: pointer.x + (m.target.x - pointer.x) * EASE, y: pointer.y + (m.target.y - pointer.y) * EASE }
      : { ...m.target };
  }
  const bend = m.bend + (m.targetBend - m.bend) * EASE;
  const motion = { ...m, pointer, bend };
  const bendSettled = Math.abs(bend - m.targetBend) <= 0.004;
  const pointerSettled =
    !m.target || (pointer !== null && Math.abs(pointer.x - m.target.x) <= 0.002 && Math.abs(pointer.y - m.target.y) <= 0.002);
  return { motion, more: !(bendSettled && pointerSettled) };
}

/** The distance from a point to a box (0 inside it). */
export function distanceToBox(x: number, y: number, box: { left: number; top: number; right: number; bottom: number }): number {
  const dx = Math.max(box.left - x, 0, x - box.right);
  const dy = Math.max(box.top - y, 0, y - box.bottom);
  return Math.hypot(dx, dy);
}

export const POINTER_REACH = 160;

/**
 * The motion after a pointer move at (x, y) in the window, for a ribbon whose
 * canvas has the given box: within reach the pointer becomes the target and
 * the ribbon bends towards it; farther away it straightens (the target stays,
 * so the bend eases out where it was).
 */
export function pointerMoved(
  m: RibbonMotion,
  x: number,
  y: number,
  box: { left: number; top: number; right: number; bottom: number; width: number; height: number },
): RibbonMotion {
  if (distanceToBox(x, y, box) > POINTER_REACH || box.width <= 0 || box.height <= 0) return { ...m, targetBend: 0 };
  return { ...m, target: { x: (x - box.left) / box.width, y: 1 - (y - box.top) / box.height }, targetBend: 1 };
}

/** The drawing buffer's size: the box times the device pixel ratio (at most 2), at least 1 pixel each way. */
export function canvasPixels(width: number, height: number, devicePixelRatio: number): { width: number; height: number } {
  const ratio = Math.min(2, devicePixelRatio > 0 ? devicePixelRatio : 1);
  return { width: Math.max(1, Math.round(width * ratio)), height: Math.max(1, Math.round(height * ratio)) };
}

/** The glow strength: the one given, else 1 under a dark colour scheme and 0 under a light one. */
export const glowStrength = (given: number | undefined, dark: boolean) => (given ?? (dark ? 1 : 0));
