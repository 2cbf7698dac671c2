// The server's JSON API; every request carries the cookie, every POST the token.
let token = '';

export function setToken(value) {
  token = value;
}

export async function getJson(path) {
  const response = await fetch(path, { credentials: 'same-origin' });
  if (!response.ok) {
    throw new Error(`${path}: ${response.status} ${await response.text()}`);
  }
  return response.json();
}

export async function postJson(path, body) {
  const response = await fetch(path, {
    method: 'POST',
    credentials: 'same-origin',
    headers: { 'Content-Type': 'application/json', 'X-Quodex-Token': token },
    body: JSON.stringify(body),
  });
  const text = await response.text();
  if (!response.ok) {
    throw new Error(text.trim() || `${response.status}`);
  }
  return JSON.parse(text);
}

export async function getBytes(path, signal) {
  const response = await fetch(path, { credentials: 'same-origin', signal });
  if (!response.ok) {
    throw new Error(`${path}: ${response.status}`);
  }
  return {
    bytes: await response.arrayBuffer(),
    originUs: Number(response.headers.get('X-Media-Origin-Us') || 0),
  };
}
