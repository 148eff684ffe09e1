// The decorative animated ribbon (WebGL), with a static gradient fallback when
// the webview gives no WebGL context, a shader fails or the context is lost.

import { useEffect, useRef, useState } from 'react';
import { usePrefersDark, usePrefersReducedMotion } from './media';
import {
  RESTING,
  RIBBON_FRAGMENT_SHADER,
  RIBBON_VERTEX_SHADER,
  canvasPixels,
  glowStrength,
  pointerMoved,
  stepMotion,
  type RibbonMotion,
} from './ribbon-core';

interface Renderer {
  draw(motion: RibbonMotion, glow: number): void;
  dispose(): void;
}

function compile(gl: WebGLRenderingContext, type: number, source: string): WebGLShader | null {
  const shader = gl.createShader(type);
  if (!shader) return null;
  gl.shaderSource(shader, source);
  gl.compileShader(shader);
  if (!gl.getShaderParameter(shader, gl.COMPILE_STATUS)) {
    gl.deleteShader(shader);
    return null;
  }
  return shader;
}

function createRenderer(canvas: HTMLCanvasElement): Renderer | null {
  let gl: WebGLRenderingContext | null = null;
  try {
    gl = canvas.getContext('webgl', { premultipliedAlpha: true, alpha: true, antialias: false });
  } catch {
    gl = null;
  }
  if (!gl) return null;
  const vertex = compile(gl, gl.VERTEX_SHADER, RIBBON_VERTEX_SHADER);
  const fragment = compile(gl, gl.FRAGMENT_SHADER, RIBBON_FRAGMENT_SHADER);
  const program = gl.createProgram();
  if (!vertex || !fragment || !program) return null;
  gl.attachShader(program, vertex);
  gl.attachShader(program, fragment);
  gl.linkProgram(program);
  if (!gl.getProgramParameter(program, gl.LINK_STATUS)) return null;
  const buffer = gl.createBuffer();
  gl.bindBuffer(gl.ARRAY_BUFFER, buffer);
  gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 1, -1, -1, 1, 1, 1]), gl.STATIC_DRAW);
  const position = gl.getAttribLocation(program, 'aPosition');
  const uSize = gl.getUniformLocation(program, 'uSize');
  const uPointer = gl.getUniformLocation(program, 'uPointer');
  const uBend = gl.getUniformLocation(program, 'uBend');
  const uGlow = gl.getUniformLocation(program, 'uGlow');
  const context = gl;
  return {
    draw(motion, glow) {
      context.viewport(0, 0, canvas.width, canvas.height);
      context.clearColor(0, 0, 0, 0);
      context.clear(context.COLOR_BUFFER_BIT);
      context.enable(context.BLEND);
      context.blendFunc(context.ONE, context.ONE_MINUS_SRC_ALPHA);
      context.useProgram(program);
      context.bindBuffer(context.ARRAY_BUFFER, buffer);
      context.enableVertexAttribArray(position);
      context.vertexAttribPointer(position, 2, context.FLOAT, false, 0, 0);
      context.uniform2f(uSize, canvas.width, canvas.height);
      context.uniform2f(uPointer, motion.pointer?.x ?? 0, motion.pointer?.y ?? 0);
      context.uniform1f(uBend, motion.pointer ? motion.bend : 0);
      context.uniform1f(uGlow, glow);
      context.drawArrays(context.TRIANGLE_STRIP, 0, 4);
    },
    dispose() {
      context.deleteBuffer(buffer);
      context.deleteProgram(program);
      context.deleteShader(vertex);
      context.deleteShader(fragment);
    },
  };
}

export function Ribbon({ variant, glow }: { variant: 'hero' | 'heading'; glow?: number }) {
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const [fallback, setFallback] = useState(false);
  const dark = usePrefersDark();
  const reducedMotion = usePrefersReducedMotion();
  const strength = glowStrength(glow, dark);
  const stateRef = useRef({ motion: RESTING, strength, reducedMotion, redraw: () => {} });
  stateRef.current.strength = strength;

  useEffect(() => {
    const canvas = canvasRef.current;
    if (!canvas) return;
    const renderer = createRenderer(canvas);
    if (!renderer) {
      setFallback(true);
      return;
    }
    let frame = 0;
    const state = stateRef.current;
    const resize = () => {
      const box = canvas.getBoundingClientRect();
      const size = canvasPixels(box.width, box.height, window.devicePixelRatio || 1);
      if (canvas.width !== size.width) canvas.width = size.width;
      if (canvas.height !== size.height) canvas.height = size.height;
    };
    const tick = () => {
      frame = 0;
      const { motion, more } = stepMotion(state.motion);
      state.motion = motion;
      renderer.draw(motion, state.strength);
      if (more) frame = requestAnimationFrame(tick);
    };
    const animate = () => {
      if (!frame) frame = requestAnimationFrame(tick);
    };
    state.redraw = () => {
      resize();
      renderer.draw(state.motion, state.strength);
    };
    const onMove = (event: PointerEvent) => {
      if (state.reducedMotion) return;
      const box = canvas.getBoundingClientRect();
      state.motion = pointerMoved(state.motion, event.clientX, event.clientY, box);
      animate();
    };
    const onLeave = () => {
      state.motion = { ...state.motion, targetBend: 0 };
      animate();
    };
    const onLost = (event: Event) => {
      event.preventDefault();
      cancelAnimationFrame(frame);
      setFallback(true);
    };
    const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(() => state.redraw());
    observer?.observe(canvas);
    window.addEventListener('pointermove', onMove, { passive: true });
    document.documentElement.addEventListener('pointerleave', onLeave);
    canvas.addEventListener('webglcontextlost', onLost);
    state.redraw();
    return () => {
      cancelAnimationFrame(frame);
      observer?.disconnect();
      window.removeEventListener('pointermove', onMove);
      document.documentElement.removeEventListener('pointerleave', onLeave);
      canvas.removeEventListener('webglcontextlost', onLost);
      renderer.dispose();
    };
  }, []);

  useEffect(() => {
    const state = stateRef.current;
    state.reducedMotion = reducedMotion;
    if (reducedMotion) state.motion = RESTING;
    state.redraw();
  }, [reducedMotion, dark, strength]);

  const className = `ribbon ribbon--${variant}${fallback ? ' ribbon--fallback' : ''}`;
  return <canvas ref={canvasRef} className={className} aria-hidden="true" data-glow={strength} />;
}
