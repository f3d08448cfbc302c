// The JSON endpoints of the server. Every call can be cancelled through an AbortSignal, so a view
// that is left (or a search text that changed) drops its answers.

import { BASE } from './dom.js';

export class ApiError extends Error {
  constructor(status, code, message) {
    super(message || code || `HTTP ${status}`);
    this.status = status;
    this.code = code;
  }
}

export function logonUrl() {
  return `${BASE}logon.zuna?target=` + encodeURIComponent(location.pathname + location.search + location.hash);
}

function query(params) {
  const search = new URLSearchParams();
  for (const [key, value] of Object.entries(params || {})) {
    if (value !== undefined && value !== null && value !== '') search.set(key, String(value));
  }
  const text = search.toString();
  return text ? '?' + text : '';
}

async function answer(response) {
  let body = null;
  try {
    body = await response.json();
  } catch {
    body = null;
  }
  if (response.status === 401 || (body && body.error === 'logged-out')) {
    location.assign(logonUrl());
    throw new ApiError(401, 'logged-out', 'You are logged out.');
  }
  if (!response.ok || body === null) {
    throw new ApiError(response.status, body && body.error, body && body.message);
  }
  return body;
}

export async function get(endpoint, params, signal) {
  const response = await fetch(`${BASE}api/${endpoint}.zuna${query(params)}`, {
    credentials: 'same-origin',
    headers: { Accept: 'application/json' },
    signal,
  });
  return answer(response);
}

let token = document.querySelector('meta[name="zuna-token"]')?.getAttribute('content') || '';
export function setToken(value) {
  if (value) token = value;
}
export function getToken() {
  return token;
}

export async function post(endpoint, fields) {
  const body = new URLSearchParams({ ...fields, token });
  const response = await fetch(`${BASE}api/${endpoint}.zuna`, {
    method: 'POST',
    credentials: 'same-origin',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded', Accept: 'application/json' },
    body,
  });
  return answer(response);
}
